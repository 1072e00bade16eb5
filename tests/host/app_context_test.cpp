// The application context as built for the program: identity, window, policy, updater
// settings, grants and the embedded table.
#include "lib/app_context.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "host/grants.h"
#include "lib/asset_table.h"

namespace {

// Built on the first call and then shared, so the tests that read it must leave it unchanged; the
// const reference holds them to that.
const AppContext& context() {
  static const AppContext c = build_app_context(asset_table_embedded());
  return c;
}

TEST(AppContext, IdentityAndTheMainWindow) {
  const AppContext& c = context();
  EXPECT_EQ(c.identity.product_name, "Quenvar Synth");
  EXPECT_EQ(c.identity.version, "1.0.19");
  EXPECT_EQ(c.identity.package_name, "quenvar-synth");
  EXPECT_EQ(c.identity.package_description, "Quenvar Synth Desktop");
  // Stops the test here on a wrong count, because the next line reads the first element.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSettings& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Quenvar Synth");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1280, 800));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(800, 600));
  EXPECT_TRUE(w.resizable);
  EXPECT_EQ(c.default_window_icon.width, 16);
  // Four bytes a pixel: 16 wide * 16 high * 4 = 1024.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.build.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
  EXPECT_TRUE(c.global_script_api);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_EQ(c.injected_scripts.size(), 2u);
}

TEST(AppContext, PolicyListsTwelveDirectivesInOrder) {
  const std::string& csp = context().csp;
  const char* names[] = {"default-src", "script-src",  "style-src",  "img-src",
                         "media-src",   "connect-src", "worker-src", "child-src",
                         "font-src",    "object-src",  "base-uri",   "frame-ancestors"};
  // pos stands at the start of a directive. Each round compares the name and the space after it,
  // so a longer name with the same beginning does not match, then jumps past the next "; ". After
  // the twelfth name no separator may be left, which makes pos npos; a thirteenth directive would
  // leave it at a real position.
  std::size_t pos = 0;
  for (const char* name : names) {
    ASSERT_EQ(csp.compare(pos, std::strlen(name) + 1, std::string(name) + " "), 0)
        << name << " at " << pos << " in " << csp;
    pos = csp.find("; ", pos);
    if (pos != std::string::npos) pos += 2;
  }
  EXPECT_EQ(pos, std::string::npos) << "more than twelve directives";
  EXPECT_NE(csp.find("script-src 'self' 'unsafe-inline' blob: https://"), std::string::npos);
  EXPECT_NE(csp.find("connect-src 'self' ipc: http://ipc.localhost https://"), std::string::npos);
  // The search starts one character past the ipc.localhost hit, so it finds any plain http source
  // that follows it.
  EXPECT_EQ(csp.find("http://", csp.find("http://ipc.localhost") + 1), std::string::npos)
      << "outside hosts are https";
  EXPECT_TRUE(csp.ends_with("object-src 'none'; base-uri 'self'; frame-ancestors 'none'"));
}

TEST(AppContext, UpdaterSettingsHoldTheEndpointAndAMinisignKey) {
  const nlohmann::json& s = context().plugin_settings;
  ASSERT_EQ(s.size(), 1u);
  const nlohmann::json& u = s.at("updater");
  // at() throws on a missing key and so fails the test; the const operator[] below needs the key
  // to be there already.
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json")) << endpoint;
  EXPECT_EQ(endpoint.find("{{"), std::string::npos);

  const std::string pubkey = u.at("pubkey");
  // The key is base64 around a text that holds base64 again. 152 characters are 38 groups of four,
  // and 38 * 3 gives the 114 bytes expected below, without padding.
  ASSERT_EQ(pubkey.size(), 152u);
  std::string text(114, '\0');
  std::size_t len = 0;
  // With no end pointer passed, the decoder also fails when it stops before the last character, so
  // 0 means that the whole string was decoded.
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(text.data()), text.size(), pubkey.data(),
                        pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  ASSERT_EQ(len, 114u);
  EXPECT_EQ(text.substr(0, 39), "untrusted comment: minisign public key:");
  // The text is two lines: the comment in bytes 0 to 55 with its newline at 56, and the inner
  // base64 in bytes 57 to 112 with its newline at 113.
  EXPECT_EQ(text[56], '\n');
  EXPECT_EQ(text[113], '\n');
  // 56 base64 characters decode to 42 bytes: a minisign record of a 2-byte algorithm tag, an
  // 8-byte key id and a 32-byte Ed25519 key.
  unsigned char record[42];
  ASSERT_EQ(sodium_base642bin(record, sizeof record, text.data() + 57, 56, nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 42u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record), 2), "Ed");
}

TEST(AppContext, GrantsAreTheNinetySixDefaultCommandsForMainOnly) {
  const auto& grants = context().grants;
  ASSERT_EQ(grants.size(), 96u);
  EXPECT_TRUE(std::is_sorted(grants.begin(), grants.end(),
                             [](auto& a, auto& b) { return a.command < b.command; }));
  // Sorted order still allows equal neighbours; the set shows that all 96 commands differ.
  std::set<std::string> names;
  for (const auto& g : grants) {
    names.insert(g.command);
    EXPECT_TRUE(g.command.starts_with("plugin:")) << g.command;
    EXPECT_EQ(g.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(g.webviews.empty());
  }
  EXPECT_EQ(names.size(), 96u);
  // A grant needs the exact command and the exact window: a trailing space, a capital letter or
  // another window is refused. Reading the window title is granted, while setting it is not.
  struct Case {
    const char* command;
    const char* window;
    bool allowed;
  } cases[] = {
      {"plugin:updater|check", "main", true},
      {"plugin:updater|download_and_install", "main", true},
      {"plugin:window|title", "main", true},
      {"plugin:updater|check", "second", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|set_size", "main", false},
      {"plugin:updater|check ", "main", false},
      {"plugin:Updater|check", "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(grants_allow(grants, c.command, c.window), c.allowed)
        << c.command << " from " << c.window;
}

TEST(AppContext, ContextThreadEntryAnswersTheFinishedContext) {
  // Builds a context apart from the shared one; the optional must hold a value before it is read.
  std::optional<AppContext> c = context_thread_entry(asset_table_embedded());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->identity.version, "1.0.19");
  EXPECT_EQ(c->assets.entry_slots, asset_table_embedded().entry_slots);
}

}  // namespace
