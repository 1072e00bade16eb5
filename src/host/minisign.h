// Minisign signature verification over libsodium: public keys, signature files and the
// trusted comment. Only prehashed signatures (Ed25519 over BLAKE2b-512) are accepted: our
// releases are always signed that way. Any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sys/result.h"

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Strict standard base64 (padding required, no whitespace).
Result<std::string> minisign_base64_decode(std::string_view text);

// The configured key: the base64 of the whole public-key file text (comment line, key line).
Result<MinisignPublicKey> minisign_parse_public_key(std::string_view pubkey_base64);

// A signature file's text: four lines, the last line break optional.
Result<MinisignSignature> minisign_parse_signature(std::string_view file_text);

// What a prehashed signature signs: the BLAKE2b-512 of the file.
using MinisignDigest = std::array<std::uint8_t, 64>;

// The digest of the whole file open at `fd`, read from its start (the descriptor's offset is
// left alone), so that what is checked is what lies on disk.
Result<MinisignDigest> minisign_digest_file(int fd);

// Checks the signature of the data with this digest and of the trusted comment, in that
// order, and only then hands back the trusted comment.
Result<std::string> minisign_verify_digest(const MinisignPublicKey& key,
                                           const MinisignSignature& sig,
                                           const MinisignDigest& digest);

// The same over `data` in memory.
Result<std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                    std::span<const std::uint8_t> data);
