// Serving of the embedded assets. Every request decodes its entry afresh (nothing is cached)
// and draws its own nonces, so two loads of a page never share one.
#include "host/assets.h"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace {

// Decodes in one pass and never looks at its own output again: "%2F" gives 2 * 16 + 15 = 47, a
// slash, while "%2541" becomes "%41" and stays so. A malformed escape such as "%zz" is copied
// literally.
std::string percent_decode(std::string_view in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the input. In "a%4" the percent sign is at index 1, and 1 + 2 <
    // 3 fails, so it is kept as an ordinary character.
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]);
      int lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// Brings a path to the form of the table's keys: "css\a.css" becomes "/css/a.css". Dot segments
// are not resolved; such a key simply has to match an entry.
std::string key_of(std::string_view path) {
  std::string key;
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) key.push_back('/');
  key.append(path);
  for (char& c : key) {
    if (c == '\\') c = '/';
  }
  return key;
}

// The size test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The Ogg signature is tested before the extension, so an Ogg stream is labelled as audio whatever
// its key says. Extensions match case-sensitively, and an unlisted one falls through to the
// generic binary type.
std::string content_type_of(std::string_view key, const std::vector<std::uint8_t>& body) {
  if (body.size() >= 4 && body[0] == 'O' && body[1] == 'g' && body[2] == 'g' && body[3] == 'S')
    return "audio/ogg";
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".txt", "text/plain"},
      {".woff2", "font/woff2"},
  }};
  for (const auto& [ext, type] : types) {
    if (ends_with(key, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

// sodium_init may be called repeatedly: it returns 1 when the library is already set up, and only
// a negative result is a failure.
std::uint64_t fresh_nonce() {
  if (sodium_init() < 0) std::abort();  // no random source: nothing safe can be served
  std::uint64_t n = 0;
  randombytes_buf(&n, sizeof n);
  return n;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Splits the policy at semicolons and each part at spaces, keeping the order of directives and
// sources so that assets_served_policy can join them again. Empty parts, as after a trailing
// semicolon, are dropped. The loop ends because the last part sets pos to one past the size.
std::vector<Directive> parse_policy(std::string_view csp) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= csp.size()) {
    std::size_t end = csp.find(';', pos);
    if (end == std::string_view::npos) end = csp.size();
    std::string_view part = csp.substr(pos, end - pos);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t' || part.front() == '\n'))
      part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t' || part.back() == '\n'))
      part.remove_suffix(1);
    if (!part.empty()) {
      Directive d;
      std::size_t p = 0;
      bool first = true;
      while (p <= part.size()) {
        std::size_t q = part.find(' ', p);
        if (q == std::string_view::npos) q = part.size();
        std::string word(part.substr(p, q - p));
        // Consecutive spaces produce empty words, which must not be taken for the name or a
        // source.
        if (!word.empty()) {
          if (first) {
            d.name = std::move(word);
            first = false;
          } else {
            d.sources.push_back(std::move(word));
          }
        }
        p = q + 1;
      }
      out.push_back(std::move(d));
    }
    pos = end + 1;
  }
  return out;
}

// Each occurrence gets its own nonce, and the returned numbers are those written into the page, in
// page order. The placeholder must not be empty, or the search would match forever.
std::vector<std::uint64_t> replace_placeholders(std::string& page, std::string_view placeholder) {
  std::vector<std::uint64_t> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    std::uint64_t n = fresh_nonce();
    std::string text = std::to_string(n);
    page.replace(pos, placeholder.size(), text);
    // Continues after the inserted digits, whose length usually differs from the placeholder's.
    pos += text.size();
    nonces.push_back(n);
  }
  return nonces;
}

bool has_source(const Directive& d, std::string_view source) {
  for (const auto& s : d.sources) {
    if (s == source) return true;
  }
  return false;
}

// The placeholders are replaced before any early return, so the page is rewritten even when the
// directive ends up unchanged. The exception for 'unsafe-inline' covers styles only; a script
// directive receives its nonces and hashes regardless.
void complete_directive(std::vector<Directive>& directives, std::string_view name,
                        std::string& page, std::string_view placeholder,
                        const std::vector<PageHash>& hashes, HashKind kind) {
  std::vector<std::uint64_t> nonces = replace_placeholders(page, placeholder);
  std::vector<std::string> hash_sources;
  for (const auto& h : hashes) {
    if (h.kind == kind) hash_sources.emplace_back(h.source);
  }
  if (nonces.empty() && hash_sources.empty()) return;
  Directive* d = nullptr;
  for (auto& candidate : directives) {
    if (candidate.name == name) d = &candidate;
  }
  if (d == nullptr) {
    // Adding to the vector may move its elements, so the pointer is taken afterwards. Nothing is
    // added to the vector after this, which keeps it valid.
    directives.push_back(Directive{std::string(name), {}});
    d = &directives.back();
  }
  // A nonce or hash in a directive switches off its 'unsafe-inline', which would silence
  // every style attribute of the pages; styles that are admitted inline keep that.
  if (kind == HashKind::style && has_source(*d, "'unsafe-inline'")) return;
  if (!has_source(*d, "'self'")) d->sources.emplace_back("'self'");
  // Printed in decimal, exactly as in the page: for the number 42 the page holds 42 and the policy
  // 'nonce-42'.
  for (std::uint64_t n : nonces) d->sources.push_back(fmt::format("'nonce-{}'", n));
  for (auto& h : hash_sources) d->sources.push_back(std::move(h));
}

}  // namespace

const PackedAsset* assets_find(const AssetTable& table, std::string_view key) {
  // With no slots the mask below would wrap to all ones and index an array that may be null.
  if (table.entry_slots == 0) return nullptr;
  // The mask works as a remainder because the slot count is a power of two: with 8 slots, a hash
  // of 29 gives 29 & 7 = 5. An absent key also lands in some slot, so the stored key still has to
  // be compared.
  const PackedAsset* e = table.entries[asset_key_hash(table.seed, key) & (table.entry_slots - 1)];
  return (e != nullptr && key == e->key) ? e : nullptr;
}

std::vector<PageHash> assets_page_hashes(const AssetTable& table, std::string_view page_key) {
  std::vector<PageHash> out(table.global_hashes, table.global_hashes + table.global_hash_count);
  if (table.page_hash_slots == 0) return out;
  const PageHashList* l =
      table.page_hashes[asset_key_hash(table.seed, page_key) & (table.page_hash_slots - 1)];
  if (l != nullptr && page_key == l->page) out.insert(out.end(), l->hashes, l->hashes + l->count);
  return out;
}

std::optional<std::vector<std::uint8_t>> assets_decode(const AssetTable& table,
                                                       std::string_view key) {
  const PackedAsset* e = assets_find(table, key);
  if (e == nullptr) return std::nullopt;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  // This is the compressed size, so it is only a starting capacity and the vector may grow beyond
  // it.
  out.reserve(e->size);
  std::array<std::uint8_t, 4096> in_buf{};
  std::array<std::uint8_t, 4096> out_buf{};
  std::size_t consumed = 0;
  std::size_t avail_in = 0;
  const std::uint8_t* next_in = in_buf.data();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  // Feeds the decoder 4096 bytes at a time, so an entry of 10000 bytes goes in as 4096, 4096 and
  // 1808. Input is refilled only when the decoder asks for it; when it needs more output room
  // instead, the unread input is kept and just the output buffer starts over.
  while (true) {
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (consumed == e->size) break;  // truncated stream
      std::size_t n = std::min(in_buf.size(), e->size - consumed);
      std::copy(e->data + consumed, e->data + consumed + n, in_buf.begin());
      consumed += n;
      avail_in = n;
      next_in = in_buf.data();
    }
    std::size_t avail_out = out_buf.size();
    std::uint8_t* next_out = out_buf.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder has moved next_out past the last byte it wrote, so this appends just that
    // round's output, possibly nothing.
    out.insert(out.end(), out_buf.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS || r == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Success, a decoding error and a truncated stream all leave the loop by break and reach this
  // release. Afterwards avail_in reveals leftovers in the current chunk, and consumed reveals
  // chunks that were never loaded.
  BrotliDecoderDestroyInstance(s);
  // Trailing bytes after the stream's end count as a broken entry, as does an unfinished one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || consumed != e->size)
    return std::nullopt;
  return out;
}

// With the policy "default-src 'self'", one script placeholder, no hashes and the nonce 42, the
// result is "default-src 'self'; script-src 'self' 'nonce-42'". The caller must send the page as
// changed here, since the policy names the nonces written into it.
std::string assets_served_policy(std::string_view csp, std::string& page,
                                 const std::vector<PageHash>& hashes) {
  std::vector<Directive> directives = parse_policy(csp);
  complete_directive(directives, "script-src", page, asset_script_nonce_placeholder, hashes,
                     HashKind::script);
  complete_directive(directives, "style-src", page, asset_style_nonce_placeholder, hashes,
                     HashKind::style);
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

Result<ServedAsset> assets_serve(const AssetTable& table, std::string_view csp,
                                 std::string_view raw_path) {
  std::string_view trimmed = raw_path;
  // One trailing slash is removed before decoding, so an encoded one at the end survives. "/docs/"
  // becomes "docs", and "/" becomes empty and then the index page.
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // For "docs" the order is /docs, /docs.html, /docs/index.html and finally /index.html. An
  // unknown path is therefore answered with the index page, and the error below is reached only
  // when that does not decode either.
  const std::string candidates[] = {key_of(path), key_of(path + ".html"),
                                    key_of(path + "/index.html"), "/index.html"};
  for (const auto& key : candidates) {
    std::optional<std::vector<std::uint8_t>> body = assets_decode(table, key);
    // An entry that is present but does not decode is treated like a missing one, and the next
    // candidate is tried.
    if (!body) continue;
    ServedAsset served;
    served.key = key;
    served.content_type = content_type_of(key, *body);
    // Only keys ending in ".html" are rewritten and given a policy. With an empty policy the page
    // goes out byte for byte as decoded.
    if (ends_with(key, ".html") && !csp.empty()) {
      std::string page(body->begin(), body->end());
      served.csp = assets_served_policy(csp, page, assets_page_hashes(table, key));
      served.body.assign(page.begin(), page.end());
    } else {
      served.body = std::move(*body);
    }
    return served;
  }
  return Error{fmt::format("asset not found: {}", path)};
}
