// Serving the packed assets: which entry answers which path, content types, and the policy
// served with each page (fresh nonces in header and body, the inline scripts' hashes).
#include "host/assets.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "audio/samples.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "support/test_env.h"

namespace {

std::string text_of(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Returns the whole directive, name included, so callers compare text such as "default-src
// 'none'". The name must be followed by a space or be the entire part, which keeps "style-src"
// from matching a longer name like "style-src-elem". The first match wins, and an absent directive
// gives an empty string. Parts are split on exactly "; ", so a policy spaced otherwise is not
// taken apart.
std::string directive(const std::string& policy, const std::string& name) {
  std::size_t pos = 0;
  while (pos < policy.size()) {
    std::size_t end = policy.find("; ", pos);
    // The last directive has no separator after it; taking the end of the text here also puts pos
    // past the end below, which stops the loop.
    if (end == std::string::npos) end = policy.size();
    std::string part = policy.substr(pos, end - pos);
    if (part.rfind(name + " ", 0) == 0 || part == name) return part;
    pos = end + 2;
  }
  return "";
}

// Built on the first call and kept, so every test compares against the same text and the returned
// reference stays valid.
const std::string& configured_policy() {
  static const std::string csp = build_app_context(asset_table_embedded()).csp;
  return csp;
}

TEST(Assets, PathsFallBackToThePageAndKeepTheirOwnEntries) {
  struct Case {
    const char* path;
    const char* key;
    const char* type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
      {"/no/such/manifest.json", "/index.html", "text/html"},
      {"/privacy.html", "/privacy.html", "text/html"},
      {"/terms", "/terms.html", "text/html"},
      {"/%74erms.html", "/terms.html", "text/html"},
      {"\\privacy.html", "/privacy.html", "text/html"},
  };
  for (const auto& c : cases) {
    // The escaped row needs percent-decoding before the lookup: %74 is "t", giving /terms.html. A
    // missing leading slash, a backslash and a missing .html must also lead to the right entry.
    Result<ServedAsset> r = assets_serve(asset_table_embedded(), configured_policy(), c.path);
    // Stops the test here on a failure, because the lines below read the value.
    ASSERT_TRUE(r.ok()) << c.path;
    EXPECT_EQ(r->key, c.key) << c.path;
    EXPECT_EQ(r->content_type, c.type) << c.path;
    EXPECT_TRUE(r->csp.has_value()) << c.path;
  }
}

TEST(Assets, UnknownPathWithoutAPageFailsWithItsName) {
  AssetTable empty;
  // The fallback page is missing from this table as well, so the request has to fail. The error
  // names the path without its leading slash.
  Result<ServedAsset> r = assets_serve(empty, configured_policy(), "/nothing/here");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset not found: nothing/here");
}

TEST(Assets, PageCarriesAFreshNonceInHeaderAndBodyAndItsScriptHashes) {
  const std::string csp = configured_policy();
  Result<ServedAsset> a = assets_serve(asset_table_embedded(), csp, "/index.html");
  Result<ServedAsset> b = assets_serve(asset_table_embedded(), csp, "/index.html");
  ASSERT_TRUE(a.ok() && b.ok());

  const std::regex nonce_attr("<script nonce=\"([0-9]+)\">");
  std::smatch ma, mb;
  // The match results point into these strings, so both must outlive ma and mb.
  const std::string body_a = text_of(a->body), body_b = text_of(b->body);
  ASSERT_TRUE(std::regex_search(body_a, ma, nonce_attr));
  ASSERT_TRUE(std::regex_search(body_b, mb, nonce_attr));
  EXPECT_NE(ma[1], mb[1]) << "two loads share a nonce";
  EXPECT_EQ(body_a.find(std::string(asset_script_nonce_placeholder)), std::string::npos);
  EXPECT_EQ(body_a.find(std::string(asset_style_nonce_placeholder)), std::string::npos);

  // Configured sources, then the nonce, then one hash per inline script in page order.
  std::string expected = directive(csp, "script-src") + " 'nonce-" + ma[1].str() + "'";
  for (const PageHash& h : assets_page_hashes(asset_table_embedded(), "/index.html"))
    expected += std::string(" ") + h.source;
  EXPECT_EQ(directive(*a->csp, "script-src"), expected);
  // The second load's header must not admit the first load's nonce, so the header is renewed along
  // with the body.
  EXPECT_EQ(directive(*b->csp, "script-src").find(ma[1].str()), std::string::npos);

  // Inline styles stay admitted: no nonce goes into a style-src that allows them.
  EXPECT_EQ(directive(*a->csp, "style-src"), "style-src 'self' 'unsafe-inline'");
  // Every other directive is served as configured.
  EXPECT_EQ(directive(*a->csp, "connect-src"), directive(csp, "connect-src"));
  EXPECT_EQ(directive(*a->csp, "frame-ancestors"), "frame-ancestors 'none'");
}

TEST(Assets, PageHashesAreTheSha256OfEachInlineScriptAsServed) {
  Result<ServedAsset> page =
      assets_serve(asset_table_embedded(), configured_policy(), "/index.html");
  ASSERT_TRUE(page.ok());
  std::vector<PageHash> hashes = assets_page_hashes(asset_table_embedded(), "/index.html");
  const std::string body = text_of(page->body);
  // [\s\S] also matches line breaks, which a dot would not, and the lazy *? ends each match at the
  // nearest closing tag instead of the page's last one.
  const std::regex script_re("<script[^>]*>([\\s\\S]*?)</script>");
  std::vector<std::string> expected;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), script_re);
       it != std::sregex_iterator(); ++it) {
    const std::string text = (*it)[1];
    // A script element with no text, such as one that only loads a src, has nothing to hash and
    // must have no entry in the list.
    if (text.empty()) continue;
    unsigned char digest[32];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // 32 bytes become 44 base64 characters plus the closing NUL, 45 in all, so the buffer has
    // room.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back(std::string("'sha256-") + b64 + "'");
  }
  // Equal sizes are required before the loop, which indexes both lists with the same i.
  ASSERT_EQ(hashes.size(), expected.size());
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(hashes[i].kind, HashKind::script);
    // 53 is 8 characters for the opening quote and "sha256-", 44 of padded base64 and 1 for the
    // closing quote.
    EXPECT_EQ(std::string(hashes[i].source).size(), 53u);
    EXPECT_EQ(hashes[i].source, expected[i]);
  }
}

TEST(Assets, LegalPagesKeepTheConfiguredScriptSource) {
  for (const char* path : {"/privacy.html", "/terms.html"}) {
    Result<ServedAsset> r = assets_serve(asset_table_embedded(), configured_policy(), path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(directive(*r->csp, "script-src"), directive(configured_policy(), "script-src"))
        << path;
    // The style tag in the body carries a nonce, yet the header must not list one: browsers ignore
    // 'unsafe-inline' once a nonce or hash stands beside it.
    EXPECT_EQ(directive(*r->csp, "style-src"), "style-src 'self' 'unsafe-inline'") << path;
    EXPECT_NE(text_of(r->body).find("<style nonce=\""), std::string::npos) << path;
  }
}

TEST(Assets, ServedPolicyAddsNoncesAndHashesWhereInlineContentIsNotAdmitted) {
  // A policy without 'unsafe-inline': both directives gain 'self', the nonces and the hashes;
  // a missing directive is created.
  std::string page =
      "<style nonce=\"__QS_STYLE_NONCE__\"></style><script nonce=\"__QS_SCRIPT_NONCE__\" "
      "src=\"https://x\"></script>";
  const PageHash hashes[] = {{HashKind::script, "'sha256-A'"}, {HashKind::style, "'sha256-B'"}};
  // The call also rewrites page, replacing the placeholders in place, so the nonces can be read
  // from it afterwards. The policy is deliberately untidy, with a leading space and " ;" without a
  // space after it; the result must come out separated by "; " for directive() to find its parts.
  std::string policy = assets_served_policy(" default-src 'none' ;style-src https://fonts", page,
                                            {hashes, hashes + 2});
  std::smatch m;
  // The style tag comes first in page, so group 1 is the style nonce and group 2 the script nonce.
  // Swapping the tags would swap the groups.
  const std::regex two("nonce=\"([0-9]+)\"[\\s\\S]*nonce=\"([0-9]+)\"");
  ASSERT_TRUE(std::regex_search(page, m, two)) << page;
  EXPECT_EQ(directive(policy, "default-src"), "default-src 'none'");
  EXPECT_EQ(directive(policy, "style-src"),
            "style-src https://fonts 'self' 'nonce-" + m[1].str() + "' 'sha256-B'");
  EXPECT_EQ(directive(policy, "script-src"),
            "script-src 'self' 'nonce-" + m[2].str() + "' 'sha256-A'");
}

TEST(Assets, SamplesAreServedAsOggWithoutPolicyAndUnpackToTheEnginesOwnBytes) {
  ASSERT_EQ(sample_files().size(), 9u);
  for (const SampleFile& f : sample_files()) {
    // Asked for without a leading slash, while the key that comes back has one.
    const std::string rel = std::string("samples/") + f.name + ".ogg";
    Result<ServedAsset> r = assets_serve(asset_table_embedded(), configured_policy(), rel);
    ASSERT_TRUE(r.ok()) << rel;
    EXPECT_EQ(r->key, "/" + rel);
    EXPECT_EQ(r->content_type, "audio/ogg") << rel;
    EXPECT_FALSE(r->csp.has_value()) << rel;
    EXPECT_TRUE(r->body == std::vector<std::uint8_t>(f.data, f.data + f.size))
        << rel << " differs from the engine's copy";
  }
  // The page, the two legal pages and the nine samples, nothing else.
  std::size_t entries = 0;
  const AssetTable t = asset_table_embedded();
  // Slots may be null, so entry_slots is not the number of assets; each filled slot adds 1.
  for (std::size_t i = 0; i < t.entry_slots; ++i) entries += t.entries[i] != nullptr;
  EXPECT_EQ(entries, 12u);
}

TEST(Assets, BrokenOrTruncatedStreamsCountAsMissing) {
  const PackedAsset* page = assets_find(asset_table_embedded(), "/terms.html");
  ASSERT_NE(page, nullptr);
  // The first half of a real stream starts correctly and then breaks off, while the 0xff bytes are
  // wrong from the start.
  std::vector<std::uint8_t> truncated(page->data, page->data + page->size / 2);
  std::vector<std::uint8_t> garbage(64, 0xff);
  for (const auto* bytes : {&truncated, &garbage}) {
    // The entry only points at the bytes, and the table only at slots, so all of them must live
    // until the last call below.
    PackedAsset broken{"/terms.html", bytes->data(), bytes->size()};
    const PackedAsset* slots[1] = {&broken};
    AssetTable t;
    t.entries = slots;
    t.entry_slots = 1;
    EXPECT_FALSE(assets_decode(t, "/terms.html").has_value());
    // With no index page to fall back to, the undecodable entry ends in the same error as an
    // absent one, naming the path asked for.
    Result<ServedAsset> r = assets_serve(t, "", "/terms.html");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "asset not found: terms.html");
  }
}

}  // namespace
