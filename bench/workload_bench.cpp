// The two reference workloads played through the page's commands, into the whole engine on a
// virtual device that asks for audio as fast as it can (BM_Workload), and into the worker's
// sound state alone on one thread (BM_WorkloadOneCore); both report the ratio to real time over
// the same span: from the first event to one second after the last.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include <nlohmann/json.hpp>

#include "audio/engine.h"
#include "audio/stats.h"
#include "audio/worker.h"
#include "host/invoke.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"
#include "sys/virtual_audio.h"

namespace {

using nlohmann::json;

constexpr float kRate = 48000.0f;

struct Event {
  double at = 0.0;
  std::string cmd;
  json args;
};

// A workload and how far ahead of each note it is sent. The typical one goes 0.4 s ahead, as the
// page sends it. The full load goes in the block where each note starts: a slot is taken when
// its message is handled, so notes sent ahead would each cut a sounding one short.
struct Workload {
  const char* name;
  double send_ahead_sec;
};
constexpr Workload kTypical{"typical", 0.4};
constexpr Workload kFullLoad{"full_load", 0.0};

std::vector<Event> load_events(const Workload& w) {
  std::ifstream in(std::string(QS_SOURCE_DIR) + "/bench/workloads/" + w.name + ".jsonl");
  std::vector<Event> events;
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line);
    events.push_back(Event{j["at"].get<double>(), j["cmd"].get<std::string>(), j["args"]});
  }
  return events;
}

// Seconds of audio both benchmarks render: to one second after the last event.
double span_sec(const std::vector<Event>& events) {
  return events.back().at + 1.0;
}

bool dispatch(const std::string& cmd, json args) {
  bool ok = false;
  Invocation inv{cmd, std::move(args),
                 InvokeResponder{[&ok](std::string) { ok = true; }, [](json) {}}};
  return command_dispatcher(std::move(inv)) && ok;
}

// Sends the events due within the look-ahead of `now` (seconds), notes with their delay, as the
// page does; returns the index of the first event not sent.
std::size_t send_ahead(const std::vector<Event>& events, std::size_t next, double now,
                       double ahead) {
  while (next < events.size() && events[next].at <= now + ahead) {
    const Event& e = events[next++];
    json args = e.args;
    if (e.cmd.find("config") == std::string::npos && e.cmd != "native_master_input_gain") {
      args["delaySec"] = std::max(0.0, e.at - now);
    }
    dispatch(e.cmd, std::move(args));
  }
  return next;
}

double engine_seconds() {
  return static_cast<double>(engine_stats().render_frame.load(std::memory_order_relaxed)) / kRate;
}

#if defined(__linux__)
// The worker alone on the first core this process may use; every other thread (the device's,
// which runs at raised priority and would preempt the worker, the watchdog and this sending
// one) on the others. With one core allowed, all share it.
void place_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t worker, rest = allowed;
  CPU_ZERO(&worker);
  CPU_SET(first, &worker);
  CPU_CLR(first, &rest);
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    // The kernel keeps the first 15 bytes of a thread's name.
    const cpu_set_t& set = name == std::string("synth-audio-worker", 15) ? worker : rest;
    (void)sched_setaffinity(tid, sizeof set, &set);
  }
}
#else
void place_threads() {}
#endif

bool start_once() {
  static const bool started = [] {
    audio_output_select(virtual_audio_backend());
    VirtualDeviceSpec spec;
    spec.pace = VirtualPace::Fast;
    // Large periods: the sleep between them caps the pace far above the engine's.
    spec.period_frames = 4800;
    spec.keep_played_frames = 0;
    virtual_audio_add_device(spec);
    if (!dispatch("start_native_engine", json::object())) return false;
    place_threads();
    return true;
  }();
  return started;
}

// Plays the workload once from the engine's current position; returns the seconds of audio.
double play(const std::vector<Event>& events, double ahead) {
  const double t0 = engine_seconds();
  const double length = span_sec(events);
  std::size_t next = 0;
  while (engine_seconds() - t0 < length) {
    const double now = engine_seconds() - t0;
    next = send_ahead(events, next, now, ahead);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return engine_seconds() - t0;
}

// One play of the workload per repetition, wall time: the whole engine, its worker alone on
// one core, fed from the others.
void BM_Workload(benchmark::State& state, Workload w) {
  if (!start_once()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const std::vector<Event> events = load_events(w);
  double audio = 0.0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) audio += play(events, w.send_ahead_sec);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  state.counters["x_realtime"] = audio / wall;
  state.counters["audio_s"] = audio;
}

// Messages the commands would post, captured instead, with the block before which each is taken.
struct Scheduled {
  std::size_t block;
  EngineMessage message;
};
std::vector<Scheduled>* g_capture = nullptr;
std::size_t g_capture_block = 0;

Status capture_message(EngineMessage m) {
  g_capture->push_back(Scheduled{g_capture_block, std::move(m)});
  return ok_status();
}

struct Schedule {
  std::vector<Scheduled> messages;
  std::size_t blocks = 0;  // blocks rendered: the span of span_sec
};

// The workload's messages as the engine would take them, sent as `play` sends them.
Schedule schedule(const Workload& w) {
  const std::vector<Event> events = load_events(w);
  Schedule out;
  out.blocks = static_cast<std::size_t>(std::ceil(span_sec(events) * kRate / kBlockFrames));
  g_capture = &out.messages;
  commands_set_poster(capture_message);
  std::size_t next = 0;
  for (std::size_t block = 0; block < out.blocks; ++block) {
    const double now = static_cast<double>(block * kBlockFrames) / kRate;
    g_capture_block = block;
    next = send_ahead(events, next, now, w.send_ahead_sec);
  }
  commands_set_poster(post_engine_message);
  g_capture = nullptr;
  return out;
}

// Renders the schedule once on `w`, a new offline worker; `each_block` sees the worker before
// every block, after that block's messages.
template <class F>
void render(AudioWorker& w, const Schedule& s, std::vector<Scheduled>& queue, F&& each_block) {
  std::size_t next = 0;
  for (std::size_t block = 0; block < s.blocks; ++block) {
    while (next < queue.size() && queue[next].block == block)
      audio_worker_handle(w, queue[next++].message);
    each_block(w);
    audio_worker_render_block(w);
  }
}

// Fractions of the rendered frames on which every voice of the bank sounded, from a render of
// its own (untimed), once per workload.
struct Fullness {
  double bass = 0.0, pad = 0.0, lead = 0.0, drums = 0.0;
};

Fullness fullness(const Workload& w, const Schedule& s) {
  static std::map<std::string, Fullness> done;
  if (auto it = done.find(w.name); it != done.end()) return it->second;
  Result<AudioWorkerPtr> made = audio_worker_new_offline(kRate);
  if (!made.ok()) return Fullness{};
  std::vector<Scheduled> queue = s.messages;
  FullFrames sum;
  render(*made.value(), s, queue, [&sum](const AudioWorker& x) {
    const FullFrames f = audio_worker_full_frames(x);
    sum.bass += f.bass;
    sum.pad += f.pad;
    sum.lead += f.lead;
    sum.drums += f.drums;
  });
  const double frames = static_cast<double>(s.blocks * kBlockFrames);
  Fullness f{static_cast<double>(sum.bass) / frames, static_cast<double>(sum.pad) / frames,
             static_cast<double>(sum.lead) / frames, static_cast<double>(sum.drums) / frames};
  done.emplace(w.name, f);
  return f;
}

// The same workload rendered by the worker's sound state alone on this thread: the CPU cost of
// the engine's audio, without a device or a second thread.
void BM_WorkloadOneCore(benchmark::State& state, Workload w) {
  const Schedule s = schedule(w);
  for (auto _ : state) {
    state.PauseTiming();
    Result<AudioWorkerPtr> made = audio_worker_new_offline(kRate);
    if (!made.ok()) {
      state.SkipWithError("worker set-up failed");
      return;
    }
    std::vector<Scheduled> queue = s.messages;
    state.ResumeTiming();
    render(*made.value(), s, queue, [](const AudioWorker&) {});
  }
  const double audio = static_cast<double>(s.blocks * kBlockFrames) / kRate;
  state.counters["x_realtime"] = benchmark::Counter(audio * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  const Fullness f = fullness(w, s);
  state.counters["bass_full"] = f.bass;
  state.counters["pad_full"] = f.pad;
  state.counters["lead_full"] = f.lead;
  state.counters["drums_full"] = f.drums;
}

}  // namespace

// Repetitions, with the median reported: one run alone moves with whatever else the machine does.
BENCHMARK_CAPTURE(BM_WorkloadOneCore, typical, kTypical)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(BM_WorkloadOneCore, full_load, kFullLoad)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->DisplayAggregatesOnly();
BENCHMARK_CAPTURE(BM_Workload, typical, kTypical)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Workload, full_load, kFullLoad)
    ->Iterations(1)
    ->Repetitions(5)
    ->DisplayAggregatesOnly()
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
