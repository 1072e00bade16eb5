// The page with the real command dispatcher and engine: every command answers from the page as
// the dispatcher answers it, start-up opens no audio device and starts no engine thread, and
// the scope shows the engine's sound. Sound goes to the PulseAudio test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "host/updater_plugin.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "lib/dispatcher.h"

namespace {

bool pulse_available() {
  return std::getenv("PULSE_SERVER") != nullptr && std::getenv("QS_NO_PULSE") == nullptr;
}

// The dispatcher's own answer to one call: {"ok": value} or {"err": value}.
nlohmann::json dispatch_directly(const std::string& command, const nlohmann::json& args) {
  nlohmann::json out;
  InvokeResponder r;
  r.resolve = [&](std::string text) { out = {{"ok", nlohmann::json::parse(text)}}; };
  r.reject = [&](nlohmann::json error) { out = {{"err", error}}; };
  if (!command_dispatcher(Invocation{command, args, r}))
    out = {{"err", "Command " + command + " not found"}};
  return out;
}

// Every command of the page set, with arguments the page would send.
const std::vector<std::pair<std::string, nlohmann::json>>& all_commands() {
  static const std::vector<std::pair<std::string, nlohmann::json>> cmds = {
      {"native_bass_note",
       {{"freq", 110}, {"velocity", 0.8}, {"durationSec", 0.2}, {"delaySec", 0}}},
      {"native_drum_hit", {{"sample", "kick"}, {"pitch", 60}, {"velocity", 1}, {"delaySec", 0}}},
      {"native_pad_note", {{"freq", 220}, {"velocity", 0.5}, {"durationSec", 1}, {"delaySec", 0}}},
      {"native_pad_config", {{"release", 1.5}}},
      {"native_lead_note",
       {{"freq", 440}, {"velocity", 0.5}, {"durationSec", 0.3}, {"delaySec", 0}}},
      {"native_bass_config",
       {{"gain", 0.7},
        {"oscType", "sawtooth"},
        {"ampAttack", 0.01},
        {"ampDecay", 0.2},
        {"ampSustain", 0.5},
        {"ampRelease", 0.1},
        {"filterBaseFreq", 200},
        {"filterOctaves", 3},
        {"filterAttack", 0.01},
        {"filterDecay", 0.2},
        {"filterSustain", 0.3},
        {"filterRelease", 0.2}}},
      {"native_pad_config_full",
       {{"gain", 0.4},
        {"oscType", "fatsawtooth"},
        {"attack", 0.3},
        {"decay", 0.4},
        {"sustain", 0.7},
        {"release", 1},
        {"detuneCents", 10}}},
      {"native_lead_config",
       {{"gain", 0.4},
        {"oscType", "square"},
        {"attack", 0.01},
        {"decay", 0.2},
        {"sustain", 0.5},
        {"release", 0.3},
        {"detuneCents", 5},
        {"filterBaseFreq", 900},
        {"filterOctaves", 2}}},
      {"native_drum_config", {{"kickGain", 1}, {"snareGain", 0.8}, {"hatGain", 0.5}}},
      {"native_drum_fx_config",
       {{"kickHpFreq", 30},
        {"kickLpFreq", 8000},
        {"kickPeakFreq", 100},
        {"kickPeakGainDb", 2},
        {"kickDistAmount", 0.1},
        {"kickDistWet", 0.1},
        {"snareHpFreq", 100},
        {"snareLpFreq", 9000},
        {"snarePeakFreq", 200},
        {"snarePeakGainDb", 1},
        {"snareDistAmount", 0.1},
        {"snareDistWet", 0.1},
        {"hatHpFreq", 3000},
        {"hatLpFreq", 15000},
        {"hatPeakFreq", 8000},
        {"hatPeakGainDb", 0},
        {"hatDistAmount", 0},
        {"hatDistWet", 0}}},
      {"native_master_input_gain", {{"gain", 1}}},
      {"native_master_eq_config",
       {{"lowFreq", 100},
        {"lowGainDb", 1},
        {"midFreq", 1000},
        {"midGainDb", 0},
        {"highFreq", 8000},
        {"highGainDb", 1}}},
      {"native_master_saturation_config", {{"amount", 0.2}, {"wet", 0.2}}},
      {"native_effects_config",
       {{"reverbWet", 0.2},
        {"reverbDecay", 2},
        {"delayWet", 0.1},
        {"delayFeedback", 0.3},
        {"chorusWet", 0.2},
        {"chorusRate", 0.5},
        {"chorusDepthMs", 3}}},
      {"native_sub_bass_note",
       {{"freq", 55}, {"velocity", 0.5}, {"durationSec", 0.5}, {"delaySec", 0}}},
      {"native_bell_note", {{"freq", 523}, {"velocity", 0.5}, {"delaySec", 0}}},
      {"native_pluck_note", {{"freq", 330}, {"velocity", 0.5}, {"delaySec", 0}}},
      {"native_choir_note", {{"freq", 262}, {"velocity", 0.5}, {"delaySec", 0}}},
      {"native_saw_lead_note",
       {{"freq", 440}, {"velocity", 0.5}, {"durationSec", 0.3}, {"delaySec", 0}}},
      {"native_crash", {{"velocity", 0.5}, {"delaySec", 0}}},
      {"native_panic", nlohmann::json::object()},
      {"native_start_recording", {{"durationSec", 1}}},
      {"native_stop_recording", nlohmann::json::object()},
      {"native_audio_data", nlohmann::json::object()},
      {"native_engine_stats", nlohmann::json::object()},
      {"start_native_engine", nlohmann::json::object()},
  };
  return cmds;
}

// Answers whose values move with time are compared by their form.
nlohmann::json comparable(const std::string& command, nlohmann::json answer) {
  if (!answer.contains("ok")) return answer;
  nlohmann::json& v = answer["ok"];
  if (command == "native_audio_data")
    v = {v.at("fft_db").size(), v.at("wave").size(), v.begin().key()};
  if (command == "native_engine_stats") {
    nlohmann::json keys = nlohmann::json::array();
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    v = keys;
  }
  if (command == "native_start_recording")
    v = v.get<std::string>().substr(0, v.get<std::string>().rfind('-'));
  return answer;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_available()) GTEST_SKIP() << "no PulseAudio test server (run through scripts/test)";
    harness_private_dirs();
    HostBuilder b = host_builder_default();
    host_builder_plugin(b, updater_plugin());
    host_builder_invoke_handler(b, command_dispatcher);
    auto started = host_app_start(std::move(b), build_app_context(asset_table_embedded()));
    ASSERT_TRUE(started.ok()) << started.error();
    app = std::move(started.value());
    ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  }
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    return harness_js(*app, "main",
                      "return await window.__QUENVAR_HOST__.core.invoke(" +
                          nlohmann::json(command).dump() + ", " + args.dump() + ");");
  }
  std::unique_ptr<HostApp> app;
};

TEST_F(PageTest, EveryCommandAnswersFromThePageAsTheDispatcherDoes) {
  const auto& cmds = all_commands();
  ASSERT_EQ(cmds.size(), 26u);
  // Before the start, then after it: the same answers either way.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [command, args] : cmds) {
      if (command == "start_native_engine") continue;
      nlohmann::json from_page = invoke(command, args);
      nlohmann::json direct = dispatch_directly(command, args);
      EXPECT_EQ(comparable(command, from_page), comparable(command, direct))
          << command << " in round " << round;
    }
    if (round == 0) {
      nlohmann::json started = invoke("start_native_engine", nlohmann::json::object());
      ASSERT_TRUE(started.contains("ok")) << started.dump();
      EXPECT_NE(
          started["ok"].get<std::string>().find("Native audio engine started on 'Speakers_A'"),
          std::string::npos)
          << started.dump();
      EXPECT_EQ(invoke("start_native_engine", nlohmann::json::object()),
                dispatch_directly("start_native_engine", {}));
    }
  }
  EXPECT_EQ(invoke("native_Panic", nlohmann::json::object()),
            (nlohmann::json{{"err", "Command native_Panic not found"}}));
}

std::string thread_names() {
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    names += read_file((e.path() / "comm").string());
  return names;
}

bool pulse_client_of_this_process() {
  FILE* p = popen("pactl list clients 2>/dev/null", "r");
  if (p == nullptr) return false;
  std::string out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out.find("application.process.id = \"" + std::to_string(getpid()) + "\"") !=
         std::string::npos;
}

TEST_F(PageTest, StartingTheWindowTouchesNoAudioUntilThePageStartsTheEngine) {
  harness_wait([] { return false; },
               2.0);  // the page polls the snapshot and the statistics meanwhile
  EXPECT_EQ(count_threads_named("synth-"), 0) << thread_names();
  EXPECT_EQ(count_threads_named("threaded-ml"), 0) << thread_names();
  EXPECT_FALSE(pulse_client_of_this_process());

  harness_js(*app, "main", "document.getElementById('start').click(); return 1;");
  ASSERT_TRUE(harness_wait([&] { return count_threads_named("synth-audio-wor") == 1; }, 20))
      << thread_names();
  EXPECT_TRUE(harness_wait([&] { return pulse_client_of_this_process(); }, 10));
}

TEST_F(PageTest, ScopeShowsTheSpectrumWhileTheEngineplays) {
  const char* canvas_sum =
      "const c = document.getElementById('scope'); const d = c.getContext('2d').getImageData(0, 0, "
      "c.width, c.height).data;"
      " let s = 0; for (let i = 0; i < d.length; i += 4) s += d[i] * 3 + d[i + 1] * 5 + d[i + 2] * "
      "7; return s;";
  const nlohmann::json idle = harness_js(*app, "main", canvas_sum);
  harness_js(*app, "main", "document.getElementById('start').click(); return 1;");
  std::string status;
  ASSERT_TRUE(harness_wait(
      [&] {
        status =
            harness_js(*app, "main", "return document.getElementById('status').textContent;", 5)
                .value("ok", "");
        return status.find("started on") != std::string::npos;
      },
      30))
      << status;
  harness_js(*app, "main", "document.getElementById('play').click(); return 1;");
  harness_wait([] { return false; }, 3.0);
  const nlohmann::json a = harness_js(*app, "main", canvas_sum);
  harness_wait([] { return false; }, 0.7);
  const nlohmann::json b = harness_js(*app, "main", canvas_sum);
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  EXPECT_NE(a, idle) << "the canvas shows nothing while the engine plays";
  EXPECT_NE(a, b) << "the canvas does not move while the engine plays";
  const nlohmann::json bands =
      harness_js(*app, "main", "return qsScopeData.fft_db.filter((v) => v > -90).length;");
  EXPECT_GT(bands.value("ok", 0), 0) << bands.dump();

  // Kept as a test artefact beside the window test's.
  struct Shot {
    bool done = false;
  };
  static Shot shot;
  webkit_web_view_get_snapshot(
      harness_view(*app, "main"), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        cairo_surface_t* s =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (s != nullptr) {
          std::filesystem::create_directories("artifacts");
          cairo_surface_write_to_png(s, "artifacts/main-window-playing.png");
          cairo_surface_destroy(s);
        }
        shot.done = true;
      },
      nullptr);
  harness_wait([] { return shot.done; }, 20);
}

}  // namespace
