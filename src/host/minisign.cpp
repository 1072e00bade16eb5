// Minisign verification: parsing is strict, and each failed check has its own text.
#include "host/minisign.h"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// sodium_init returns 0 on first use, 1 when already done and -1 on failure. The static runs it
// once per process, even with concurrent callers, so a failure is remembered as well.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits on "\n", dropping one "\r" before each break. A final break ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The returned views point into `text`, which must outlive them. Empty text gives no lines;
  // "a\n\nb\n" gives three: "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Decodes `b64` to exactly `n` bytes into `out`.
bool decode_exact(std::string_view b64, std::uint8_t* out, std::size_t n) {
  // The spare bytes let a slightly too long value decode and then fail on its length; a much
  // longer one overflows the buffer and fails in the decoder. `out` is written only on success.
  std::vector<std::uint8_t> buf(n + 3);
  std::size_t len = 0;
  if (sodium_base642bin(buf.data(), buf.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != n)
    return false;
  std::memcpy(out, buf.data(), n);
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// Four characters carry three bytes, and the extra 3 covers a partial last group: 56 characters
// get room for 45 bytes, then the string shrinks to the 42 decoded.
Result<std::string> minisign_base64_decode(std::string_view text) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return Error{"not valid base64"};
  out.resize(len);
  return out;
}

// The key is wrapped twice: the argument is base64 of a two-line text, whose second line is base64
// again. The outer decode also initialises libsodium for the inner one.
Result<MinisignPublicKey> minisign_parse_public_key(std::string_view pubkey_base64) {
  auto text = minisign_base64_decode(pubkey_base64);
  if (!text) return Error{"invalid public key: " + text.error()};
  const auto lines = split_lines(text.value());
  if (lines.size() != 2) return Error{"invalid public key: expected a comment line and a key line"};
  std::array<std::uint8_t, 42> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size()))
    return Error{"invalid public key: the key line is not 42 bytes of base64"};
  if (raw[0] != 'E' || raw[1] != 'd') return Error{"invalid public key: not an Ed25519 key"};
  MinisignPublicKey key;
  // Layout of the 42 bytes: 2 of algorithm, 8 of key id, 32 of Ed25519 key.
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

// Takes the plain four-line text, not a base64 wrapping of it. This only parses; nothing in the
// result is authenticated until minisign_verify_digest accepts it.
Result<MinisignSignature> minisign_parse_signature(std::string_view file_text) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  const auto lines = split_lines(file_text);
  if (lines.size() != 4) return Error{"invalid signature: expected four lines"};
  if (!starts_with(lines[0], "untrusted comment:"))
    return Error{"invalid signature: the first line is not an untrusted comment"};
  if (!starts_with(lines[2], "trusted comment: "))
    return Error{"invalid signature: the third line is not a trusted comment"};
  std::array<std::uint8_t, 74> raw{};
  if (!decode_exact(lines[1], raw.data(), raw.size()))
    return Error{"invalid signature: the signature line is not 74 bytes of base64"};
  MinisignSignature sig;
  // Both the prehashed "ED" and the legacy "Ed" parse here; minisign_verify_digest later refuses
  // the legacy form.
  if (raw[0] != 'E' || (raw[1] != 'D' && raw[1] != 'd'))
    return Error{"invalid signature: unknown signature algorithm"};
  std::copy_n(raw.begin(), 2, sig.algorithm.begin());
  std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
  // Stored without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  if (!decode_exact(lines[3], sig.global_signature.data(), sig.global_signature.size()))
    return Error{"invalid signature: the global signature is not 64 bytes of base64"};
  return sig;
}

// Hashes in 64 KiB blocks, so memory use does not grow with the file. The digest equals the one
// minisign_verify computes over the same bytes.
Result<MinisignDigest> minisign_digest_file(int fd) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  crypto_generichash_state state;
  static_assert(crypto_generichash_BYTES_MAX == 64);
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<std::uint8_t> buf(1 << 16);
  off_t at = 0;
  while (true) {
    // pread takes its own offset: hashing starts at byte 0 wherever the descriptor stands, and
    // leaves that position unmoved. Short reads are fine, since `at` advances by what arrived.
    const ssize_t n = pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::string("reading the file back failed: ") + std::strerror(errno)};
    if (n == 0) break;
    crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  MinisignDigest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

Result<std::string> minisign_verify_digest(const MinisignPublicKey& key,
                                           const MinisignSignature& sig,
                                           const MinisignDigest& digest) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  if (sig.algorithm[1] != 'D') return Error{"legacy (not prehashed) signatures are refused"};
  // The id is just a label that gives a wrong key its own message; the proof is the signature
  // check below.
  if (sig.key_id != key.key_id) return Error{"the signature was made with another key"};
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    return Error{"the file's signature does not verify"};

  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this file's signature. The comment is returned only once both checks pass.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0)
    return Error{"the trusted comment's signature does not verify"};
  return sig.trusted_comment;
}

Result<std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    std::span<const std::uint8_t> data) {
  if (!sodium_ready()) return Error{"libsodium could not be initialised"};
  // Prehashed: Ed25519 over the 64-byte BLAKE2b of the data (a 32-byte hash would never match).
  MinisignDigest digest{};
  if (crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0) != 0)
    return Error{"hashing the file failed"};
  return minisign_verify_digest(key, sig, digest);
}
