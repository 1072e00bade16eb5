// The page with the real command dispatcher and engine: every command answers from the page as
// the dispatcher answers it, start-up opens no audio device and starts no engine thread, and
// the scope shows the engine's sound. Sound goes to the PulseAudio test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include "host/updater_plugin.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "lib/dispatcher.h"
#include "support/own_process.h"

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
  // Every start reserves a file of its own: the names differ in their second and suffix.
  if (command == "native_start_recording")
    v = std::regex_replace(v.get<std::string>(),
                           std::regex("quenvar-synth-export-[0-9]+(-[0-9]+)?\\.wav$"),
                           "quenvar-synth-export-N.wav");
  return answer;
}

// Every test starts the engine from the page, so each runs in a process of its own.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_available()) GTEST_SKIP() << "no PulseAudio test server (run through scripts/test)";
    if (test_goes_to_own_process()) return;
    harness_private_dirs();
    // Recordings land in this home's Documents folder, where the tests look for them.
    home = make_test_dir("page-home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    HostBuilder b = host_builder_default();
    host_builder_plugin(b, updater_plugin());
    host_builder_invoke_handler(b, command_dispatcher);
    auto started = host_app_start(std::move(b), build_app_context(asset_table_embedded()));
    ASSERT_TRUE(started.ok()) << started.error();
    app = std::move(started.value());
    ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  }
  void TearDown() override {
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
  }
  GtkWindow* window() { return GTK_WINDOW(host_window_find(*app, "main")->gtk_window); }
  nlohmann::json invoke(const std::string& command, const nlohmann::json& args) {
    return harness_js(*app, "main",
                      "return await window.__QUENVAR_HOST__.core.invoke(" +
                          nlohmann::json(command).dump() + ", " + args.dump() + ");");
  }
  // The page's own view of things, as a user would find them.
  nlohmann::json js(const std::string& body, double seconds = 30) {
    return harness_js(*app, "main", body, seconds);
  }
  std::string text_of(const std::string& id) {
    return js("return document.getElementById(" + nlohmann::json(id).dump() + ").textContent;")
        .value("ok", "");
  }
  void click(const std::string& selector) {
    js("document.querySelector(" + nlohmann::json(selector).dump() + ").click(); return 1;");
  }
  bool wait_text(const std::string& id, const std::function<bool(const std::string&)>& good,
                 double seconds) {
    return harness_wait([&] { return good(text_of(id)); }, seconds);
  }
  static std::function<bool(const std::string&)> has(const std::string& part) {
    return [part](const std::string& t) { return t.find(part) != std::string::npos; };
  }
  void start_engine() {
    click("#start");
    ASSERT_TRUE(wait_text("status", has("started on"), 30)) << text_of("status");
  }
  std::uint64_t stat(const std::string& key) {
    return invoke("native_engine_stats", nlohmann::json::object())["ok"].value(key, 0ull);
  }
  // Waits for a load of `path` of the application origin that has run its scripts; tells what
  // the page showed last when it does not come.
  ::testing::AssertionResult wait_page(const std::string& path) {
    nlohmann::json seen;
    if (harness_wait(
            [&] {
              // A call into a document that goes away never answers: ask again.
              seen = js("return [location.pathname, document.readyState];", 2);
              return seen == nlohmann::json{{"ok", {path, "complete"}}};
            },
            30))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the page shows " << seen.dump();
  }
  // Resizes the window and lets the page lay itself out at the new size.
  ::testing::AssertionResult resize(int w, int h) {
    gtk_window_resize(window(), w, h);
    if (!harness_wait(
            [&] {
              return js("return [innerWidth, innerHeight];") == nlohmann::json{{"ok", {w, h}}};
            },
            10))
      return ::testing::AssertionFailure() << js("return [innerWidth, innerHeight];").dump();
    harness_wait([] { return false; }, 0.3);  // a few frames of the scope at the new size
    return ::testing::AssertionSuccess();
  }
  std::string home;
  std::unique_ptr<HostApp> app;
};

// The window's smallest size and its first size.
constexpr std::pair<int, int> kLayoutSizes[] = {{800, 600}, {1280, 800}};

TEST_F(PageTest, EveryCommandAnswersFromThePageAsTheDispatcherDoes) {
  QS_IN_OWN_PROCESS();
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
  QS_IN_OWN_PROCESS();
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
  QS_IN_OWN_PROCESS();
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
          cairo_surface_write_to_png(s, harness_artifact("main-window-playing.png").c_str());
          cairo_surface_destroy(s);
        }
        shot.done = true;
      },
      nullptr);
  harness_wait([] { return shot.done; }, 20);
}

// What does not fit: the page scrolling, an element leaving its parent's box, a text running
// out of its own, the footer out of sight. The statistics panel may scroll its rows.
const char* layout_faults = R"(
  const bad = [];
  const name = (el) => el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.classList.length ? "." + el.classList[0] : "");
  const inside = (a, b) => a.left >= b.left - 0.5 && a.right <= b.right + 0.5 && a.top >= b.top - 0.5 && a.bottom <= b.bottom + 0.5;
  const root = document.documentElement;
  if (root.scrollWidth > innerWidth || root.scrollHeight > innerHeight) bad.push("the page scrolls");
  for (const el of document.body.querySelectorAll("*")) {
    if (el.closest("#update, script, style")) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const p = el.parentElement;
    if (!p.closest(".stats-panel") && !inside(r, p.getBoundingClientRect())) bad.push(name(el) + " leaves " + name(p));
    const st = getComputedStyle(el);
    if (st.overflowX === "visible" && el.scrollWidth > el.clientWidth + 1 && el.clientWidth > 0) bad.push(name(el) + " runs out sideways");
    if (st.overflowY === "visible" && el.scrollHeight > el.clientHeight + 1 && el.clientHeight > 0) bad.push(name(el) + " runs out downwards");
  }
  const f = document.querySelector("footer").getBoundingClientRect();
  if (f.top < 0 || f.bottom > innerHeight + 0.5 || f.height < 10) bad.push("the footer is out of sight");
  return bad;
)";

void save_snapshot(WebKitWebView* view, const std::string& file) {
  struct Shot {
    std::string file;
    bool done = false;
  };
  // Shared with the callback, which may come after a time-out here.
  auto shot = std::make_shared<Shot>(Shot{file});
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Shot>> holder(static_cast<std::shared_ptr<Shot>*>(data));
        Shot& s = **holder;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface != nullptr) {
          std::filesystem::create_directories(std::filesystem::path(s.file).parent_path());
          cairo_surface_write_to_png(surface, s.file.c_str());
          cairo_surface_destroy(surface);
        }
        s.done = true;
      },
      new std::shared_ptr<Shot>(shot));
  EXPECT_TRUE(harness_wait([&] { return shot->done; }, 20)) << file;
}

// At the window's smallest size and at its first size, before the start, with the long start
// text, and while the demo plays with a recording's path shown. The pictures are kept as test
// artefacts.
TEST_F(PageTest, ThePageFitsTheWindowAtItsSmallestAndFirstSize) {
  QS_IN_OWN_PROCESS();
  auto check = [&](const std::string& phase) {
    for (const auto& [w, h] : kLayoutSizes) {
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      SCOPED_TRACE(size + " " + phase);
      ASSERT_TRUE(resize(w, h));
      EXPECT_EQ(js(layout_faults), (nlohmann::json{{"ok", nlohmann::json::array()}}));
      save_snapshot(harness_view(*app, "main"),
                    harness_artifact("page-" + size + "-" + phase + ".png"));
    }
  };
  check("1-before-start");
  start_engine();
  check("2-started");
  click("#play");
  js("document.getElementById('record-seconds').value = '1'; return 1;");
  click("#record");
  ASSERT_TRUE(wait_text("record-status", has("Saved: "), 10)) << text_of("record-status");
  check("3-playing");
}

// Where each control of the console sits and how wide it is: a control that moves or changes its
// width when a label changes may take a second click meant for its neighbour.
const char* control_places = R"(
  return [...document.querySelectorAll("main .controls > *")].map((el) => {
    const r = el.getBoundingClientRect();
    const round = (v) => Math.round(v * 100) / 100;
    const id = el.id || el.querySelector("[id]").id;
    return { control: id, left: round(r.left), top: round(r.top), width: round(r.width) };
  });
)";

// Every control keeps its place and width through each change of a button's label, there and
// back, at the window's smallest and first size.
TEST_F(PageTest, TheControlsKeepTheirPlacesWhenALabelChanges) {
  QS_IN_OWN_PROCESS();
  auto places = [&] {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [w, h] : kLayoutSizes) {
      EXPECT_TRUE(resize(w, h));
      out[std::to_string(w) + "x" + std::to_string(h)] = js(control_places);
    }
    return out;
  };
  struct Change {
    const char* button;
    const char* from;
    const char* to;
    std::function<void()> act;
  };
  const std::vector<Change> changes = {
      {"start", "Start engine", "Engine running", [&] { start_engine(); }},
      {"play", "Play demo loop", "Stop demo loop", [&] { click("#play"); }},
      {"record", "Record", "Stop",
       [&] {
         js("document.getElementById('record-seconds').value = '60'; return 1;");
         click("#record");
         ASSERT_TRUE(wait_text("record", has("Stop"), 10)) << text_of("record-status");
       }},
      {"record", "Stop", "Record",
       [&] {
         click("#record");
         ASSERT_TRUE(wait_text(
             "record", [](const std::string& t) { return t == "Record"; }, 10))
             << text_of("record-status");
       }},
      {"play", "Stop demo loop", "Play demo loop", [&] { click("#play"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    ASSERT_EQ(text_of(c.button), c.from);
    const nlohmann::json before = places();
    c.act();
    ASSERT_EQ(text_of(c.button), c.to);
    EXPECT_EQ(places(), before);
  }
}

std::vector<std::string> wav_files_in(const std::string& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::is_directory(folder)) return out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().extension() == ".wav") out.push_back(e.path().string());
  return out;
}

// Seconds of sound in a 16-bit stereo file at the test sink's 48,000 Hz.
double wav_seconds(const std::string& path) {
  return static_cast<double>(std::filesystem::file_size(path) - 44) / (4 * 48000.0);
}

// The engine keeps one capture: a second start would drop the first without a file. So the
// second click on Record stops the capture, and the page names the file only once it is there.
TEST_F(PageTest, RecordTwiceStopsTheCaptureAndNamesTheOneFileWritten) {
  QS_IN_OWN_PROCESS();
  start_engine();
  js("document.getElementById('record-seconds').value = '8'; return 1;");
  click("#record");
  ASSERT_TRUE(wait_text("record", has("Stop"), 10)) << text_of("record-status");
  harness_wait([] { return false; }, 2.0);
  EXPECT_EQ(text_of("record-status").find("Saved"), std::string::npos);
  click("#record");
  ASSERT_TRUE(wait_text("record-status", has("Saved: "), 5)) << text_of("record-status");
  const std::string status = text_of("record-status");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(status, m, std::regex("Saved: (.+\\.wav) \\(about ([0-9.]+) s\\)")))
      << status;
  const std::string path = m[1];
  const double said = std::stod(m[2]);
  EXPECT_EQ(text_of("record"), "Record");
  const std::string folder = home + "/Documents/Quenvar Synth";
  EXPECT_EQ(wav_files_in(folder), std::vector<std::string>{path});
  ASSERT_TRUE(std::filesystem::exists(path));
  // An idle null sink takes the engine's frames in bursts, so the capture may hold less than the
  // clock's 2 s; the page tells what the engine rendered.
  EXPECT_GT(wav_seconds(path), 0.1);
  EXPECT_LT(wav_seconds(path), 3.0);
  EXPECT_NEAR(said, wav_seconds(path), 0.2) << status;

  // A capture that runs its whole duration is named with that duration once it is written.
  js("document.getElementById('record-seconds').value = '1'; return 1;");
  click("#record");
  std::string seen;
  ASSERT_TRUE(wait_text(
      "record-status",
      [&](const std::string& t) {
        seen = t;
        return t.rfind("Saved: ", 0) == 0 && t.find(path) == std::string::npos;
      },
      10))
      << seen;
  ASSERT_TRUE(std::regex_match(seen, m, std::regex("Saved: (.+\\.wav) \\(1 s\\)"))) << seen;
  EXPECT_NE(m[1], path) << "the second file would write over the first";
  EXPECT_EQ(std::filesystem::file_size(std::string(m[1])), 192044u);
  EXPECT_EQ(wav_files_in(folder).size(), 2u);
}

// Every value the demo sends lies inside the engine's ranges; Panic ends the demo loop, so no
// note arrives after it.
TEST_F(PageTest, TheDemoStaysInRangeAndPanicEndsIt) {
  QS_IN_OWN_PROCESS();
  start_engine();
  {
    StderrCapture notices;
    click("#play");
    ASSERT_TRUE(harness_wait([&] { return stat("bass_notes_received") > 0; }, 5));
    harness_wait([] { return false; }, 3.0);  // past the first bar and its settings
    EXPECT_EQ(notices.text().find("[validate]"), std::string::npos) << notices.text();
    // The capture would have seen a notice: one value out of range shows one.
    invoke("native_pad_config", {{"release", 0}});
    EXPECT_TRUE(harness_wait(
        [&] { return notices.text().find("[validate] release") != std::string::npos; }, 2))
        << notices.text();
  }
  EXPECT_EQ(text_of("play"), "Stop demo loop");
  click("#panic");
  EXPECT_EQ(text_of("play"), "Play demo loop");
  harness_wait([] { return false; }, 0.5);
  const std::uint64_t bass = stat("bass_notes_received"), drums = stat("drum_hits_received");
  harness_wait([] { return false; }, 4.0);  // the old loop sent its next bar within 3 s
  EXPECT_EQ(stat("bass_notes_received"), bass);
  EXPECT_EQ(stat("drum_hits_received"), drums);
}

// The engine and a capture outlive the page: after Privacy or Terms the page finds them again,
// and its controls work.
TEST_F(PageTest, ThePageFindsTheRunningEngineAfterPrivacyAndTerms) {
  QS_IN_OWN_PROCESS();
  start_engine();
  const std::string started = text_of("status");
  js("const v = document.getElementById('volume'); v.value = '0.6';"
     " v.dispatchEvent(new Event('input')); return 1;");
  js("document.getElementById('record-seconds').value = '60'; return 1;");
  click("#record");
  ASSERT_TRUE(wait_text("record", has("Stop"), 10));

  struct Way {
    const char* page;
    const char* back;  // how the user comes back
  };
  for (const Way& way :
       {Way{"/privacy.html", "a[href='/index.html']"}, Way{"/terms.html", "history.back()"}}) {
    SCOPED_TRACE(way.page);
    click(std::string("footer a[href='") + way.page + "']");
    ASSERT_TRUE(wait_page(way.page));
    if (std::string(way.back) == "history.back()")
      js("history.back(); return 1;");
    else
      click(way.back);
    ASSERT_TRUE(wait_page("/index.html"));
    EXPECT_TRUE(wait_text("start", has("Engine running"), 10)) << text_of("status");
    EXPECT_EQ(text_of("status"), started);
    EXPECT_EQ(js("return ['start', 'play', 'panic', 'volume', 'record'].map((id) => "
                 "document.getElementById(id).disabled);"),
              (nlohmann::json{{"ok", {true, false, false, false, false}}}));
    EXPECT_EQ(js("return document.getElementById('volume').value;"),
              (nlohmann::json{{"ok", "0.6"}}));
    // The capture started before is still followed: Record still stops it.
    EXPECT_EQ(text_of("record"), "Stop") << text_of("record-status");
  }
  click("#record");
  std::string seen;
  EXPECT_TRUE(wait_text(
      "record-status", [&](const std::string& t) { return (seen = t).rfind("Saved: ", 0) == 0; },
      5))
      << seen;
  const std::vector<std::string> files = wav_files_in(home + "/Documents/Quenvar Synth");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(seen.find("Saved: " + files[0] + " (about "), 0u) << seen;

  const std::uint64_t before = stat("bass_notes_received");
  click("#play");
  EXPECT_TRUE(harness_wait([&] { return stat("bass_notes_received") > before; }, 5));
  click("#play");
}

}  // namespace
