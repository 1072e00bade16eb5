// Every command name that the page can send through the script API reaches the part of the
// program that handles it: the page's commands the dispatcher, the updater's the real updater
// against the local update server, the app module's the host. None is "not found".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>

#include "fixtures/updater/update_fixture.h"
#include "host/updater_plugin.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "lib/dispatcher.h"

namespace {

std::atomic<int> updater_answers{0};

// The real updater; counts its answers, so that the test can wait for the page's own check.
Plugin counted_updater(UpdaterSettings base) {
  return Plugin{"updater", [real = updater_plugin(std::move(base)).handler](
                               const AppContext& context, Invocation inv, ChannelSink channels) {
                  const InvokeResponder inner = inv.responder;
                  inv.responder.resolve = [inner](std::string text) {
                    inner.resolve(std::move(text));
                    ++updater_answers;
                  };
                  inv.responder.reject = [inner](nlohmann::json error) {
                    inner.reject(std::move(error));
                    ++updater_answers;
                  };
                  return real(context, std::move(inv), std::move(channels));
                }};
}

using CommandRoutes = update_fixture::UpdateFixture;

TEST_F(CommandRoutes, EveryNameThePageCanSendReachesItsHandler) {
  // The server offers nothing newer than the running version.
  write_manifest("1.0.19", url("quenvar-synth-1.0.19-linux-x86_64"),
                 publish("quenvar-synth-1.0.19-linux-x86_64", "#!/bin/sh\n", "1.0.19"));
  harness_private_dirs();
  // Without the test sound server the engine's start fails with its own text: it must not
  // reach a sound server of the user's.
  if (std::getenv("PULSE_SERVER") == nullptr) setenv("PULSE_SERVER", "unix:/nonexistent", 1);
  AppContext context = build_app_context(asset_table_embedded());
  context.plugin_settings["updater"] = {{"endpoints", {url("updates/latest.json")}},
                                        {"pubkey", pubkey()}};
  HostBuilder b = host_builder_default();
  host_builder_plugin(b, counted_updater(settings()));
  host_builder_invoke_handler(b, command_dispatcher);
  auto started = host_app_start(std::move(b), std::move(context));
  ASSERT_TRUE(started.ok()) << started.error();
  std::unique_ptr<HostApp> app = std::move(started.value());
  ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  // The page checks for updates 4 s after load, and one update operation runs at a time: the
  // table starts once the page's check is over.
  ASSERT_TRUE(harness_wait(
      [&] {
        return harness_js(*app, "main", "return window.__qsUpdateChecked === true;", 2) ==
               nlohmann::json{{"ok", true}};
      },
      30));
  harness_wait([] { return updater_answers.load() > 0; }, 10);

  struct Case {
    const char* command;
    std::optional<nlohmann::json> answer;  // nothing: any answer but "not found"
  };
  const Case cases[] = {
      {"native_bass_note", {}},
      {"native_drum_hit", {}},
      {"native_pad_note", {}},
      {"native_pad_config", {}},
      {"native_lead_note", {}},
      {"native_bass_config", {}},
      {"native_pad_config_full", {}},
      {"native_lead_config", {}},
      {"native_drum_config", {}},
      {"native_drum_fx_config", {}},
      {"native_master_input_gain", {}},
      {"native_master_eq_config", {}},
      {"native_master_saturation_config", {}},
      {"native_effects_config", {}},
      {"native_sub_bass_note", {}},
      {"native_bell_note", {}},
      {"native_pluck_note", {}},
      {"native_choir_note", {}},
      {"native_saw_lead_note", {}},
      {"native_crash", {}},
      {"native_panic", {}},
      {"native_start_recording", {}},
      {"native_stop_recording", {}},
      {"native_audio_data", {}},
      {"native_engine_stats", {}},
      {"start_native_engine", {}},
      {"plugin:updater|check", nlohmann::json{{"ok", nullptr}}},
      {"plugin:updater|download", nlohmann::json{{"err", "no update is available"}}},
      {"plugin:updater|install", nlohmann::json{{"err", "no verified update has been downloaded"}}},
      {"plugin:updater|download_and_install", nlohmann::json{{"err", "no update is available"}}},
      {"plugin:app|bundle_type", nlohmann::json{{"ok", nullptr}}},
      {"plugin:app|identifier", nlohmann::json{{"ok", "example.quenvar.synth"}}},
      {"plugin:app|name", nlohmann::json{{"ok", "Quenvar Synth"}}},
      {"plugin:app|register_listener", nlohmann::json{{"ok", nullptr}}},
      {"plugin:app|remove_listener", nlohmann::json{{"ok", nullptr}}},
      {"plugin:app|supports_multiple_windows", nlohmann::json{{"ok", true}}},
      {"plugin:app|version", nlohmann::json{{"ok", "1.0.19"}}},
      {"plugin:app|host_version", nlohmann::json{{"ok", "1.0.0"}}},
  };
  for (const Case& c : cases) {
    const nlohmann::json r = harness_js(*app, "main",
                                        "return await window.__QUENVAR_HOST__.core.invoke(" +
                                            nlohmann::json(c.command).dump() + ", {});");
    const std::string command(c.command);
    EXPECT_NE(r, (nlohmann::json{{"err", "Command " + command + " not found"}})) << command;
    ASSERT_TRUE(r.contains("ok") || r.contains("err")) << command << ": " << r.dump();
    if (c.answer) {
      EXPECT_EQ(r, *c.answer) << command;
    }
  }
}

}  // namespace
