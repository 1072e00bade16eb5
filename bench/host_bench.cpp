// The desktop host: a command's round trip from the page beside a bare request that the host
// answers at once (same channel, same run), process start to the page loaded, the resident
// memory of the host with the engine running, and the refusal of bodies of 64 MiB (nested too
// deep, flat, plain bytes). Needs a display (run under xvfb-run -a); uses
// the PulseAudio server of the environment, else the virtual output.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "audio/engine.h"
#include "host/app.h"
#include "host/updater_plugin.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"
#include "lib/dispatcher.h"
#include "sys/audio_output.h"
#include "sys/virtual_audio.h"

namespace {

// Runs the main loop, sleeping in it between events (a tick wakes it to look at the clock).
bool wait_for(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

nlohmann::json page_js(HostApp& app, const std::string& body) {
  auto out = std::make_shared<std::pair<bool, std::string>>();
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(host_window_find(app, "main")->web_view),
      ("return JSON.stringify(await (async () => {" + body + "})());").c_str(), -1, nullptr,
      nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<std::pair<bool, std::string>>> h(
            static_cast<std::shared_ptr<std::pair<bool, std::string>>*>(data));
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, nullptr);
        char* s = v ? jsc_value_to_string(v) : nullptr;
        (*h)->second = s ? s : "null";
        g_free(s);
        if (v) g_object_unref(v);
        (*h)->first = true;
      },
      new std::shared_ptr<std::pair<bool, std::string>>(out));
  wait_for([&] { return out->first; }, 120);
  return nlohmann::json::parse(out->second, nullptr, false);
}

// The boot clock, the one the kernel gives a process's start time on.
double boot_clock_s() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// When this process started, on the boot clock, to the clock tick (10 ms).
double process_start_s() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  for (int i = 3; i <= 22; ++i) fields >> f;  // field 22: start time in clock ticks after boot
  return std::stod(f) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Arrival times of the timed calls at the host, in microseconds. Calls go one after the other,
// so the gap between two arrivals is one whole round trip as the page sees it, measured with
// the host's clock (the page's own clock is coarsened to a millisecond).
std::vector<gint64> arrivals;
std::string timed_command;

bool timing_handler(Invocation inv) {
  if (inv.command == timed_command) arrivals.push_back(g_get_monotonic_time());
  return command_dispatcher(std::move(inv));
}

struct Host {
  std::unique_ptr<HostApp> app;
  gulong load_handler = 0;
  bool loaded = false;
  double loaded_at_s = 0;  // boot clock at the page's first load-finished event
  double start_to_loaded_s = 0;
};

// Takes the time at the event itself, then disconnects: later loads (a reload) must not write
// into a record that the handler no longer belongs to.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* h = static_cast<Host*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  h->loaded_at_s = boot_clock_s();
  h->loaded = true;
  g_signal_handler_disconnect(view, h->load_handler);
  h->load_handler = 0;
}

void start_host(Host& h) {
  // The web view's data of this run only; gone when the benchmark ends.
  static const std::string dir =
      std::filesystem::temp_directory_path() / ("quenvar-host-bench-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  if (std::getenv("PULSE_SERVER") == nullptr) {
    audio_output_select(virtual_audio_backend());
    virtual_audio_add_device(VirtualDeviceSpec{});
  }
  HostBuilder b = host_builder_default();
  host_builder_plugin(b, updater_plugin());
  host_builder_invoke_handler(b, timing_handler);
  auto started = host_app_start(std::move(b), build_app_context(asset_table_embedded()));
  if (!started) return;
  h.app = std::move(started.value());
  // The first load is still ahead: it completes only in the main loop below.
  WebKitWebView* view = WEBKIT_WEB_VIEW(host_window_find(*h.app, "main")->web_view);
  h.load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &h);
  if (!wait_for([&] { return h.loaded; }, 120)) {
    g_signal_handler_disconnect(view, h.load_handler);
    h.load_handler = 0;
    return;
  }
  h.start_to_loaded_s = h.loaded_at_s - process_start_s();
}

// One host for the whole run, built where it stays: the load handler holds its address.
Host& host() {
  static Host h;
  static std::once_flag once;
  std::call_once(once, [] { start_host(h); });
  return h;
}

// Runs 2000 calls one after the other from the page: median and p99 of the round trip, and
// calls per second.
void round_trips(benchmark::State& state, const char* command) {
  Host& h = host();
  if (!h.app) {
    state.SkipWithError("the host did not start (no display?)");
    return;
  }
  // The page's own scope and statistics polling pause, so that only these calls are timed.
  page_js(*h.app, "qsScopeFrame = function () {}; qsRefreshStats = function () {}; return 1;");
  wait_for([] { return false; }, 0.2);
  const int count = 2000;
  arrivals.clear();
  arrivals.reserve(count);
  timed_command = command;
  for (auto _ : state) {
    page_js(*h.app, "for (let i = 0; i < " + std::to_string(count) +
                        "; i++) { try { await window.__QUENVAR_HOST__.core.invoke('" + command +
                        "'); } catch (e) {} } return 1;");
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i)
    gaps.push_back(static_cast<double>(arrivals[i] - arrivals[i - 1]));
  if (gaps.empty()) {
    state.SkipWithError("no call arrived");
    return;
  }
  const double total = static_cast<double>(arrivals.back() - arrivals.front());
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_us"] = gaps[gaps.size() / 2];
  state.counters["p99_us"] = gaps[gaps.size() * 99 / 100];
  state.counters["calls_per_s"] = static_cast<double>(gaps.size()) / (total / 1e6);
}

void BM_ProcessStartToPageLoaded(benchmark::State& state) {
  Host& h = host();
  if (!h.app) {
    state.SkipWithError("the host did not start (no display?)");
    return;
  }
  if (!h.loaded) {
    state.SkipWithError("the page did not finish loading");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(h.start_to_loaded_s);
  state.counters["start_to_loaded_ms"] = h.start_to_loaded_s * 1000;
}
BENCHMARK(BM_ProcessStartToPageLoaded)->Iterations(1);

// A name that no handler knows: the host answers "Command ... not found" without any work.
void BM_BareRequestRoundTrip(benchmark::State& state) {
  round_trips(state, "bench_unknown_command");
}
BENCHMARK(BM_BareRequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CommandRoundTrip(benchmark::State& state) {
  round_trips(state, "native_audio_data");
}
BENCHMARK(BM_CommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

long rss_kib(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_ResidentMemoryWithEngineRunning(benchmark::State& state) {
  Host& h = host();
  if (!h.app) {
    state.SkipWithError("the host did not start (no display?)");
    return;
  }
  Result<std::string> started = start_engine();
  if (!started && started.error() != "Audio engine already running") {
    state.SkipWithError(started.error().c_str());
    return;
  }
  wait_for([] { return false; }, 2.0);  // the page polls the engine meanwhile
  long host_kib = 0, web_kib = 0;
  for (auto _ : state) {
    host_kib = rss_kib("/proc/self/status");
    web_kib = 0;
    // WebKit's own processes (web content, network) are children of the host.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(e.path() / "stat");
      std::string s((std::istreambuf_iterator<char>(stat)), {});
      if (s.empty()) continue;
      std::istringstream fields(s.substr(s.rfind(')') + 2));
      std::string state_field, ppid;
      fields >> state_field >> ppid;
      if (ppid == std::to_string(getpid())) web_kib += rss_kib((e.path() / "status").string());
    }
  }
  state.counters["host_rss_mib"] = host_kib / 1024.0;
  state.counters["web_processes_rss_mib"] = web_kib / 1024.0;
  state.counters["total_rss_mib"] = (host_kib + web_kib) / 1024.0;
}
BENCHMARK(BM_ResidentMemoryWithEngineRunning)->Iterations(1);

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return 0;
}

// A body of 64 MiB posted from the page until its refusal arrives (WebKit's hand-over of the
// 64 MiB included), and the host's peak memory growth over the whole run. The channel reads
// no body past its bound of 64 KiB.
void body_refusal(benchmark::State& state, const char* body_js, const char* content_type) {
  Host& h = host();
  if (!h.app) {
    state.SkipWithError("the host did not start (no display?)");
    return;
  }
  page_js(*h.app, std::string("window.qsBigBody = ") + body_js + "; return 1;");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const long before_kib = status_kib("VmRSS:");
  const std::string script =
      "const t0 = performance.now(); const r = await fetch('ipc://localhost/native_panic', "
      "{method: 'POST', body: window.qsBigBody, headers: {'Content-Type': '" +
      std::string(content_type) + "', 'Quenvar-Invoke-Key': '" + h.app->invoke_key +
      "'}}); await r.text(); return [r.status, performance.now() - t0];";
  for (auto _ : state) {
    const nlohmann::json r = page_js(*h.app, script);
    if (!r.is_array() || r[0] != 403) {
      state.SkipWithError("the body was not refused");
      return;
    }
    state.SetIterationTime(r[1].get<double>() / 1000);
  }
  state.counters["peak_growth_mib"] = (status_kib("VmHWM:") - before_kib) / 1024.0;
  page_js(*h.app, "delete window.qsBigBody; return 1;");
}

// All of it "[": refused at the first level too deep.
void BM_DeepBodyRefusalRoundTrip(benchmark::State& state) {
  body_refusal(state, "'['.repeat(64 << 20)", "application/json");
}
BENCHMARK(BM_DeepBodyRefusalRoundTrip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// "[{},{},...]": shallow, so refused by its size alone.
void BM_FlatBodyRefusalRoundTrip(benchmark::State& state) {
  body_refusal(state, "'[' + '{},'.repeat(((64 << 20) - 4) / 3) + '{}]'", "application/json");
}
BENCHMARK(BM_FlatBodyRefusalRoundTrip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The same size of plain bytes: what WebKit's hand-over costs before the channel reads a byte.
void BM_BytesBodyRefusalRoundTrip(benchmark::State& state) {
  body_refusal(state, "new Uint8Array(64 << 20)", "application/octet-stream");
}
BENCHMARK(BM_BytesBodyRefusalRoundTrip)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
