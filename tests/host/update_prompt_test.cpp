// The page's update check: asked 4 s after load, a prompt when an update is offered, and the
// download's progress delivered to the page over a Channel from another thread; with a stand-in
// updater, and with the real one against the local update server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "fixtures/updater/update_fixture.h"
#include "host/updater_plugin.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

std::atomic<int> checks{0};
std::atomic<std::int64_t> first_check_ms{-1};
std::chrono::steady_clock::time_point started_at;
std::string install_channel;

// Offers 1.0.20; its install sends three progress messages from a thread of its own.
Plugin offering_updater() {
  return Plugin{
      "updater", [](const AppContext&, Invocation inv, ChannelSink channels) {
        if (inv.command == "check") {
          if (checks++ == 0) {
            first_check_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - started_at)
                                 .count();
          }
          inv.responder.resolve(R"({"version":"1.0.20","notes":"","pub_date":""})");
          return true;
        }
        if (inv.command == "download_and_install") {
          install_channel = std::get<nlohmann::json>(inv.args).value("onEvent", "");
          std::thread([inv = std::move(inv), channels, ch = install_channel]() mutable {
            channels.send(ch, {{"event", "Started"}, {"data", {{"contentLength", 1000}}}});
            channels.send(ch, {{"event", "Progress"}, {"data", {{"chunkLength", 250}}}});
            channels.send(ch, {{"event", "Progress"}, {"data", {{"chunkLength", 250}}}});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            inv.responder.resolve("null");
          }).detach();
          return true;
        }
        return false;
      }};
}

// Clicks Install in the update prompt; every text the prompt shows from then on is kept in
// window.__seen, in order.
void click_install_and_keep_each_text(HostApp& app) {
  harness_js(app, "main", R"JS(
    window.__seen = [];
    const t = document.getElementById("update-text");
    new MutationObserver(() => window.__seen.push(t.textContent)).observe(t, { childList: true, characterData: true, subtree: true });
    document.getElementById("update-install").click();
    return 1;)JS");
}

TEST(UpdatePrompt, PageAsksFourSecondsAfterLoadAndShowsTheOfferAndItsProgress) {
  harness_private_dirs();
  checks = 0;
  first_check_ms = -1;
  HostBuilder b = host_builder_default();
  host_builder_plugin(b, offering_updater());
  started_at = std::chrono::steady_clock::now();
  auto started = host_app_start(std::move(b), build_app_context(asset_table_embedded()));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<HostApp> app = std::move(started.value());
  ASSERT_TRUE(harness_wait_loaded(*app, "main"));

  ASSERT_TRUE(harness_wait([] { return checks.load() > 0; }, 30));
  EXPECT_GE(first_check_ms.load(), 4000);
  auto text = [&] {
    return harness_js(*app, "main", "return document.getElementById('update-text').textContent;")
        .value("ok", "");
  };
  ASSERT_TRUE(
      harness_wait([&] { return text().find("1.0.20 is available") != std::string::npos; }, 10))
      << text();
  EXPECT_EQ(harness_js(*app, "main",
                       "return document.getElementById('update').classList.contains('shown');"),
            (nlohmann::json{{"ok", true}}));

  // Progress arrives before the answer; the page shows the share downloaded so far.
  click_install_and_keep_each_text(*app);
  ASSERT_TRUE(harness_wait([&] { return text().find("installed") != std::string::npos; }, 20))
      << text();
  EXPECT_TRUE(install_channel.starts_with("__CHANNEL__:")) << install_channel;
  nlohmann::json seen = harness_js(*app, "main", "return window.__seen;");
  EXPECT_NE(seen.dump().find("Downloading… 50%"), std::string::npos) << seen.dump();
  EXPECT_EQ(checks.load(), 1) << "the page asks once per load";
}

// The real updater, with a clock on the page's check.
Plugin timed_updater(UpdaterSettings base) {
  return Plugin{"updater", [real = updater_plugin(std::move(base)).handler](
                               const AppContext& context, Invocation inv, ChannelSink channels) {
                  if (inv.command == "check" && checks++ == 0) {
                    first_check_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started_at)
                                         .count();
                  }
                  return real(context, std::move(inv), std::move(channels));
                }};
}

using RealUpdatePrompt = update_fixture::UpdateFixture;

TEST_F(RealUpdatePrompt, PageOffersTheServersUpdateAndInstallsItWithProgress) {
  const std::string artefact = "quenvar-synth-1.0.20-linux-x86_64";
  // Large enough to arrive in several chunks.
  const std::string bytes = "#!/bin/sh\necho new program\n" + std::string(300000, '#');
  write_manifest("1.0.20", url(artefact), publish(artefact, bytes, "1.0.20"));

  harness_private_dirs();
  checks = 0;
  first_check_ms = -1;
  AppContext context = build_app_context(asset_table_embedded());
  context.plugin_settings["updater"] = {{"endpoints", {url("updates/latest.json")}},
                                        {"pubkey", pubkey()}};
  HostBuilder b = host_builder_default();
  // The install target is the stand-in program in this test's folder, never this binary.
  host_builder_plugin(b, timed_updater(settings()));
  started_at = std::chrono::steady_clock::now();
  auto started = host_app_start(std::move(b), std::move(context));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<HostApp> app = std::move(started.value());
  ASSERT_TRUE(harness_wait_loaded(*app, "main"));

  auto text = [&] {
    return harness_js(*app, "main", "return document.getElementById('update-text').textContent;")
        .value("ok", "");
  };
  ASSERT_TRUE(
      harness_wait([&] { return text().find("1.0.20 is available") != std::string::npos; }, 30))
      << "no offer shown: " << text();
  EXPECT_GE(first_check_ms.load(), 4000);

  click_install_and_keep_each_text(*app);
  ASSERT_TRUE(harness_wait(
      [&] {
        const std::string t = text();
        return t.find("installed") != std::string::npos || t.find("failed") != std::string::npos;
      },
      30))
      << text();
  EXPECT_NE(text().find("The update is installed"), std::string::npos) << text();

  // Every chunk's progress reached the page before the answer: the last share shown is all.
  const nlohmann::json seen = harness_js(*app, "main", "return window.__seen;")["ok"];
  std::vector<std::string> shares;
  for (const auto& t : seen)
    if (t.get<std::string>().starts_with("Downloading")) shares.push_back(t);
  ASSERT_GE(shares.size(), 2u) << seen.dump();
  EXPECT_EQ(shares.back(), "Downloading… 100%") << seen.dump();

  expect_installed(bytes);
  EXPECT_EQ(checks.load(), 1);
}

}  // namespace
