/*
 * Checks the parsing and verifying of minisign public keys and signatures. TestKey makes a fresh
 * key pair and writes its key and signatures as minisign text; verify() runs both parsers and then
 * the check, giving back the trusted comment or the first error met. One test uses fixed key and
 * signature text, so the host code is not measured only against this helper's idea of the format.
 * The others alter good input piece by piece, verify a file through its descriptor, and tie the
 * updater's built-in key to the key file in the source tree.
 */
#include "host/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include "host/updater.h"
#include "support/test_env.h"

namespace {

std::string b64(const void* data, std::size_t n) {
  // The encoded length counts the terminating NUL: 42 bytes give 57 here, and 56 characters remain
  // after the resize below.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n,
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
std::string b64(std::string_view s) {
  return b64(s.data(), s.size());
}

// The span only views the characters, so the string behind it must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A throw-away key that signs the way minisign does.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Written into both the public key and the signature line, so a signature from another key can
  // be told apart from a damaged one.
  unsigned char id[8];

  TestKey() {
    // sodium_init() returns 0 the first time and 1 when already initialised, so a second TestKey
    // in the same process passes too. It has to come before the key and random calls.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    randombytes_buf(id, sizeof id);
  }

  // The configured form: base64 of the public-key file text.
  std::string pubkey() const {
    // The record is 2 tag bytes, 8 id bytes and 32 key bytes: 42 in all, which base64 turns into
    // 56 characters without padding.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id), 8);
    raw.append(reinterpret_cast<const char*>(pk), 32);
    return b64("untrusted comment: test key\n" + b64(raw) + "\n");
  }

  // Builds the four-line signature text. By default the Ed25519 signature covers the 64-byte
  // BLAKE2b digest of the data; with prehashed false it covers the data itself, which gives the
  // legacy form that the verifier must refuse.
  std::string sign(std::string_view data, const std::string& trusted, bool prehashed = true) const {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    unsigned char sig[64];
    if (prehashed)
      crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
    else
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk);
    // The tag names the form: "ED" for prehashed, "Ed" for legacy. With the id and signature the
    // line holds 2 + 8 + 64 = 74 bytes, so its base64 ends in a single "=".
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(id), 8);
    line.append(reinterpret_cast<const char*>(sig), 64);
    // The second signature covers the first signature's 64 bytes followed by the trusted comment.
    // That binds the comment to this signature, so neither can be swapped alone.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += trusted;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()),
                         global_msg.size(), sk);
    return "untrusted comment: signature from test key\n" + b64(line) +
           "\ntrusted comment: " + trusted + "\n" + b64(global, 64) + "\n";
  }
};

// The key is parsed before the signature, so when both are malformed the key's error is the one
// returned.
Result<std::string> verify(const std::string& pubkey, const std::string& sig_text,
                           std::string_view data) {
  auto key = minisign_parse_public_key(pubkey);
  if (!key) return Error{key.error()};
  auto sig = minisign_parse_signature(sig_text);
  if (!sig) return Error{sig.error()};
  return minisign_verify(key.value(), sig.value(), bytes_of(data));
}

TEST(Minisign, KnownAnswerSignatureFromMinisignVerifies) {
  // The key text is wrapped in base64 once more because the configured form encodes the whole
  // two-line file, not just its key line.
  const std::string pubkey =
      b64("untrusted comment: minisign public key 1F62E4A9A442FE83\n"
          "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3\n");
  const std::string sig =
      "untrusted comment: signature from minisign secret key\n"
      "RUQf6LRCGA9i559r3g7V1qNyJDApGip8MfqcadIgT9CuhV3EMhHoN1mGTkUidF/"
      "z7SrlQgXdy8ofjb7bNJJylDOocrCo8KLzZwo=\n"
      "trusted comment: timestamp:1633700835\tfile:test\tprehashed\n"
      "wLMDjy9FLAuxZ3q4NlEvkgtyhrr0gtTu6KC4KBJdITbbOeAi1zBIYo0v4iTgt8jJpIidRJnp94ABQkJAgAooBQ==\n";
  auto comment = verify(pubkey, sig, "test");
  ASSERT_TRUE(comment.ok()) << comment.error();
  EXPECT_EQ(comment.value(), "timestamp:1633700835\tfile:test\tprehashed");

  EXPECT_EQ(verify(pubkey, sig, "tesT").error(), "the file's signature does not verify");
}

TEST(Minisign, EveryForgeryIsRefusedWithItsOwnError) {
  const TestKey key, other;
  const std::string data = "release bytes";
  const std::string trusted = "version:1.0.20\tfile:app";
  const std::string good = key.sign(data, trusted);
  // The unaltered signature has to pass first; otherwise the refusals below could come from a
  // faulty helper.
  ASSERT_TRUE(verify(key.pubkey(), good, data).ok());

  std::string edited_comment = good;
  // The replacement has the same length and leaves the file's signature intact, so only the check
  // of the trusted comment can fail.
  edited_comment.replace(edited_comment.find("1.0.20"), 6, "1.0.99");
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct Case {
    const char* what;
    std::string pubkey, sig, data;
    std::string error;  // empty: accepted
  };
  // Each row changes one thing. "Three lines" searches back from before the last line feed and so
  // cuts off the fourth line. The search for the trusted comment starts with a line feed because
  // "untrusted comment: " contains the same words. The first "=\n" is the end of the signature
  // line, so the padding is removed there and not from the fourth line.
  const Case cases[] = {
      {"tampered file", key.pubkey(), good, "release bytez",
       "the file's signature does not verify"},
      {"signed by another key", key.pubkey(), other.sign(data, trusted), data,
       "the signature was made with another key"},
      {"legacy algorithm", key.pubkey(), key.sign(data, trusted, false), data,
       "legacy (not prehashed) signatures are refused"},
      {"edited trusted comment", key.pubkey(), edited_comment, data,
       "the trusted comment's signature does not verify"},
      {"three lines", key.pubkey(), good.substr(0, good.rfind('\n', good.size() - 2) + 1), data,
       "invalid signature: expected four lines"},
      {"extra line", key.pubkey(), good + "more\n", data, "invalid signature: expected four lines"},
      {"trusted comment without its space", key.pubkey(),
       std::string(good).replace(good.find("\ntrusted comment: ") + 1, 17, "trusted comment:"),
       data, "invalid signature: the third line is not a trusted comment"},
      {"short signature line", key.pubkey(),
       "untrusted comment: x\n" + b64("EDshort") + "\ntrusted comment: t\n" +
           b64(std::string(64, 'g')) + "\n",
       data, "invalid signature: the signature line is not 74 bytes of base64"},
      {"unpadded base64", key.pubkey(), std::string(good).replace(good.find("=\n"), 1, ""), data,
       "invalid signature: the signature line is not 74 bytes of base64"},
      {"CRLF line ends", key.pubkey(), crlf, data, ""},
      {"no final line break", key.pubkey(), good.substr(0, good.size() - 1), data, ""},
  };
  for (const Case& c : cases) {
    auto r = verify(c.pubkey, c.sig, c.data);
    if (c.error.empty())
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error());
    else
      EXPECT_EQ(r.ok() ? "(accepted)" : r.error(), c.error) << c.what;
  }
}

TEST(Minisign, AFileIsVerifiedByWhatLiesOnDisk) {
  const TestKey key;
  // More than one read's worth, so the digest is fed in pieces.
  const std::string data = "release bytes\n" + std::string(200000, '#');
  const std::string trusted = "version:1.0.20\tfile:app";
  auto sig = minisign_parse_signature(key.sign(data, trusted));
  auto pub = minisign_parse_public_key(key.pubkey());
  ASSERT_TRUE(sig.ok() && pub.ok());
  const std::string path = make_test_dir("qs-minisign") + "/app";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // This leaves the offset at the end, 200014, so a digest that read from the current offset would
  // see no data.
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  auto digest = minisign_digest_file(fd);  // read from the start, whatever the offset
  ASSERT_TRUE(digest.ok()) << digest.error();
  auto comment = minisign_verify_digest(pub.value(), sig.value(), digest.value());
  EXPECT_EQ(comment.ok() ? comment.value() : comment.error(), trusted);
  // Digesting must not move the caller's offset, which still stands where write() left it.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), static_cast<off_t>(data.size()));

  ASSERT_EQ(pwrite(fd, "R", 1, 0), 1);  // one byte changed on disk
  // The earlier digest describes the old content, so the file has to be read again for the change
  // to show.
  digest = minisign_digest_file(fd);
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(minisign_verify_digest(pub.value(), sig.value(), digest.value()).error(),
            "the file's signature does not verify");
  close(fd);
}

TEST(Minisign, PublicKeysParseOnlyInTheirFileForm) {
  const TestKey key;
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.id), 8);
  raw.append(reinterpret_cast<const char*>(key.pk), 32);
  std::string ed_upper = raw;
  // "ED" is valid as a signature's tag but not as a key's, which must be "Ed".
  ed_upper[1] = 'D';
  struct Case {
    const char* what;
    std::string pubkey;
    bool ok;
  };
  // The short record is cut to 41 bytes, one below the required 42, to test the exact length.
  const Case cases[] = {
      {"55-character comment line",
       b64("untrusted comment: minisign public key 0123456789ABCDEF\n" + b64(raw) + "\n"), true},
      {"CRLF line ends", b64("untrusted comment: k\r\n" + b64(raw) + "\r\n"), true},
      {"key line alone, not in the file form", b64(raw), false},
      {"not base64", "%%%", false},
      {"wrong algorithm tag", b64("untrusted comment: k\n" + b64(ed_upper) + "\n"), false},
      {"key record too short", b64("untrusted comment: k\n" + b64(raw.substr(0, 41)) + "\n"),
       false},
      {"third line", b64("untrusted comment: k\n" + b64(raw) + "\nextra\n"), false},
  };
  for (const Case& c : cases) {
    auto r = minisign_parse_public_key(c.pubkey);
    EXPECT_EQ(r.ok(), c.ok) << c.what << (r.ok() ? "" : ": " + r.error());
    if (r.ok()) {
      // Acceptance alone is not enough: the parsed key must hold the 32 bytes that follow the tag
      // and id.
      EXPECT_EQ(0, memcmp(r->key.data(), key.pk, 32)) << c.what;
    }
  }
}

TEST(Minisign, ReleaseKeyConstantIsTheCommittedPublicKeyFile) {
  const std::string file = read_file(source_dir() + "/keys/quenvar-synth.pub");
  EXPECT_EQ(b64(file), kUpdaterPubkey);
  // 114 bytes are 38 groups of three, and each becomes four characters: 152, with no padding.
  EXPECT_EQ(std::string(kUpdaterPubkey).size(), 152u);
  EXPECT_EQ(file.size(), 114u);  // two lines of 56 characters and their line feeds
  EXPECT_TRUE(minisign_parse_public_key(kUpdaterPubkey).ok());
}

}  // namespace
