// The embedded assets: compressed files keyed by absolute path, the per-page hashes of inline
// content, and the serving of one request of the application origin (normalise, fall back,
// decode, content type, the served policy with fresh nonces). The tables are static data made
// at build time; lookups need no start-up work and no lock, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

enum class HashKind : std::uint8_t { script = 0, style = 1 };

struct PageHash {
  HashKind kind;
  const char* source;  // "'sha256-<base64>'"
};

struct PackedAsset {
  const char* key;           // "/index.html"
  const std::uint8_t* data;  // one complete Brotli stream
  std::size_t size;
};

struct PageHashList {
  const char* page;  // page key
  const PageHash* hashes;
  std::size_t count;
};

// Both maps are perfect-hash tables: slot = asset_key_hash(seed, key) & (slots - 1); the build
// picks a seed for which no two keys share a slot, so a lookup is one hash and one comparison.
struct AssetTable {
  std::uint64_t seed = 0;
  const PackedAsset* const* entries = nullptr;  // slot array, nullptr for an empty slot
  std::size_t entry_slots = 0;                  // a power of two, or 0
  const PageHash* global_hashes = nullptr;
  std::size_t global_hash_count = 0;
  const PageHashList* const* page_hashes = nullptr;
  std::size_t page_hash_slots = 0;
};

// Placeholders in the pages, replaced by a fresh nonce per response. They never occur
// otherwise in the pages; the packer refuses a page where they would be ambiguous.
inline constexpr std::string_view asset_script_nonce_placeholder = "__QS_SCRIPT_NONCE__";
inline constexpr std::string_view asset_style_nonce_placeholder = "__QS_STYLE_NONCE__";

// Seeded 64-bit FNV-1a with a final mix; shared by the packer and the lookup.
constexpr std::uint64_t asset_key_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

const PackedAsset* assets_find(const AssetTable& table, std::string_view key);
// The global hashes followed by the page's own; empty for a key without hashes.
std::vector<PageHash> assets_page_hashes(const AssetTable& table, std::string_view page_key);
// Decodes one entry; nothing when the key is absent or its stream does not decode.
std::optional<std::vector<std::uint8_t>> assets_decode(const AssetTable& table,
                                                       std::string_view key);

struct ServedAsset {
  std::string key;  // the entry that answered
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for pages only
};

// Serves one request path of the application origin. `csp` is the configured policy (empty:
// none). Fails with "asset not found: {}" when no fallback exists.
Result<ServedAsset> assets_serve(const AssetTable& table, std::string_view csp,
                                 std::string_view path);

// The served policy for one page: nonces for the placeholders found in `page` (replaced there)
// and the page's hashes added to their directives.
std::string assets_served_policy(std::string_view csp, std::string& page,
                                 const std::vector<PageHash>& hashes);
