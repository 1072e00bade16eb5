// Build-time packer of the embedded assets: every file under the page folder becomes one
// Brotli stream (quality 11, 22-bit window) in a perfect-hash table keyed by absolute path,
// every HTML page gets the SHA-256 sources of its inline scripts, and the default window icon
// is compiled in beside them. Writes one C++ source.
//   asset_packer <dist folder> <16x16 RGBA icon file> <output .cpp>
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/assets.h"

namespace fs = std::filesystem;

namespace {

struct Packed {
  std::string key;
  std::vector<std::uint8_t> data;
  std::vector<std::string> script_hashes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> compress(const std::string& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             out.data())) {
    std::cerr << "asset_packer: compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// The text of every script element that has text, in document order, byte for byte.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  std::size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    const char after = pos + 7 < l.size() ? l[pos + 7] : '>';
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r' &&
        after != '/') {
      pos += 7;
      continue;
    }
    const std::size_t open_end = l.find('>', pos);
    if (open_end == std::string::npos) break;
    const std::size_t close = l.find("</script", open_end + 1);
    if (close == std::string::npos) break;
    std::string text = html.substr(open_end + 1, close - open_end - 1);
    if (!text.empty()) out.push_back(std::move(text));
    pos = close + 8;
  }
  return out;
}

void check_placeholders(const std::string& key, const std::string& html) {
  // A placeholder may stand only as the value of a nonce attribute; anywhere else its
  // replacement would change the page's text.
  for (std::string_view ph : {asset_script_nonce_placeholder, asset_style_nonce_placeholder}) {
    const std::string attr = "nonce=\"" + std::string(ph) + "\"";
    std::size_t all = 0, in_attr = 0;
    for (std::size_t p = html.find(ph); p != std::string::npos; p = html.find(ph, p + 1)) ++all;
    for (std::size_t p = html.find(attr); p != std::string::npos; p = html.find(attr, p + 1))
      ++in_attr;
    if (all != in_attr) {
      std::cerr << "asset_packer: " << key << " uses " << ph << " outside a nonce attribute\n";
      std::exit(1);
    }
  }
}

std::size_t slots_for(std::size_t n) {
  std::size_t s = 1;
  while (s < n * 2) s <<= 1;
  return s;
}

bool collision_free(std::uint64_t seed, const std::vector<std::string>& keys, std::size_t slots) {
  std::vector<bool> used(slots, false);
  for (const auto& k : keys) {
    const std::size_t s = asset_key_hash(seed, k) & (slots - 1);
    if (used[s]) return false;
    used[s] = true;
  }
  return true;
}

void write_bytes(std::ostream& out, const std::string& name, const std::uint8_t* data,
                 std::size_t size) {
  out << "alignas(16) const std::uint8_t " << name << "[" << std::max<std::size_t>(size, 1)
      << "] = {";
  for (std::size_t i = 0; i < size; ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(data[i]) << ",";
  }
  out << "};\n";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: asset_packer <dist folder> <16x16 RGBA icon> <output .cpp>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path dist = argv[1];
  std::vector<Packed> packed;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    Packed p;
    p.key = "/" + fs::relative(f, dist).generic_string();
    const std::string bytes = read_file(f);
    if (p.key.size() > 5 && p.key.substr(p.key.size() - 5) == ".html") {
      check_placeholders(p.key, bytes);
      for (const auto& script : inline_scripts(bytes))
        p.script_hashes.push_back(sha256_source(script));
    }
    p.data = compress(bytes);
    packed.push_back(std::move(p));
  }

  std::vector<std::string> keys, pages;
  for (const auto& p : packed) {
    keys.push_back(p.key);
    if (p.key.size() > 5 && p.key.substr(p.key.size() - 5) == ".html") pages.push_back(p.key);
  }
  const std::size_t entry_slots = keys.empty() ? 0 : slots_for(keys.size());
  const std::size_t page_slots = pages.empty() ? 0 : slots_for(pages.size());
  std::uint64_t seed = 0x9e3779b97f4a7c15ull;
  while ((entry_slots && !collision_free(seed, keys, entry_slots)) ||
         (page_slots && !collision_free(seed, pages, page_slots))) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
  }

  const std::string icon = read_file(argv[2]);
  if (icon.size() != 16 * 16 * 4) {
    std::cerr << "asset_packer: the window icon must be 16 x 16 RGBA (1024 bytes), got "
              << icon.size() << "\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by tools/asset_packer from dist/ and the window icon; do not edit.\n"
         "#include <cstdint>\n\n#include \"host/assets.h\"\n#include "
         "\"lib/asset_table.h\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < packed.size(); ++i)
    write_bytes(out, "data_" + std::to_string(i), packed[i].data.data(), packed[i].data.size());
  for (std::size_t i = 0; i < packed.size(); ++i) {
    out << "constexpr PackedAsset entry_" << i << "{" << quoted(packed[i].key) << ", data_" << i
        << ", " << packed[i].data.size() << "};\n";
  }
  out << "constexpr const PackedAsset* entry_slots[" << std::max<std::size_t>(entry_slots, 1)
      << "] = {";
  for (std::size_t s = 0; s < std::max<std::size_t>(entry_slots, 1); ++s) {
    std::string v = "nullptr";
    for (std::size_t i = 0; i < packed.size(); ++i) {
      if ((asset_key_hash(seed, packed[i].key) & (entry_slots - 1)) == s && entry_slots)
        v = "&entry_" + std::to_string(i);
    }
    out << v << ", ";
  }
  out << "};\n";
  std::size_t page_index = 0;
  std::vector<std::pair<std::string, std::string>> page_lists;
  for (const auto& p : packed) {
    if (std::find(pages.begin(), pages.end(), p.key) == pages.end()) continue;
    const std::string n = std::to_string(page_index++);
    out << "constexpr PageHash hashes_" << n << "["
        << std::max<std::size_t>(p.script_hashes.size(), 1) << "] = {";
    for (const auto& h : p.script_hashes) out << "{HashKind::script, " << quoted(h) << "}, ";
    if (p.script_hashes.empty()) out << "{HashKind::script, nullptr}";
    out << "};\n";
    out << "constexpr PageHashList page_" << n << "{" << quoted(p.key) << ", hashes_" << n << ", "
        << p.script_hashes.size() << "};\n";
    page_lists.emplace_back(p.key, "&page_" + n);
  }
  out << "constexpr const PageHashList* page_slots[" << std::max<std::size_t>(page_slots, 1)
      << "] = {";
  for (std::size_t s = 0; s < std::max<std::size_t>(page_slots, 1); ++s) {
    std::string v = "nullptr";
    for (const auto& [key, ref] : page_lists) {
      if (page_slots && (asset_key_hash(seed, key) & (page_slots - 1)) == s) v = ref;
    }
    out << v << ", ";
  }
  out << "};\n";
  write_bytes(out, "window_icon", reinterpret_cast<const std::uint8_t*>(icon.data()), icon.size());
  out << "\n}  // namespace\n\n";
  out << "AssetTable asset_table_embedded() {\n  AssetTable t;\n  t.seed = " << seed << "ull;\n"
      << "  t.entries = entry_slots;\n  t.entry_slots = " << entry_slots << ";\n"
      << "  t.page_hashes = page_slots;\n  t.page_hash_slots = " << page_slots
      << ";\n  return t;\n}\n\n"
      << "const std::uint8_t* asset_window_icon_rgba() { return window_icon; }\n";

  // Rewrite only on change, so that an unchanged page folder rebuilds nothing.
  const std::string text = out.str();
  if (fs::exists(argv[3]) && read_file(argv[3]) == text) return 0;
  fs::create_directories(fs::path(argv[3]).parent_path());
  std::ofstream(argv[3], std::ios::binary) << text;
  return 0;
}
