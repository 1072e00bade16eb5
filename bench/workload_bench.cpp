// The two reference workloads played through the page's commands into the whole engine on a
// virtual device that asks for audio as fast as it can; reports the ratio to real time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/engine.h"
#include "audio/stats.h"
#include "audio/worker.h"
#include "lib/commands.h"
#include "host/invoke.h"
#include "lib/dispatcher.h"
#include "sys/virtual_audio.h"

namespace {

using nlohmann::json;

constexpr float kRate = 48000.0f;
constexpr double kLookAheadSec = 0.4;  // how far ahead the page sends its notes

struct Event {
  double at = 0.0;
  std::string cmd;
  json args;
};

std::vector<Event> load_workload(const std::string& name) {
  std::ifstream in(std::string(QS_SOURCE_DIR) + "/bench/workloads/" + name + ".jsonl");
  std::vector<Event> events;
  std::string line;
  while (std::getline(in, line)) {
    json j = json::parse(line);
    events.push_back(Event{j["at"].get<double>(), j["cmd"].get<std::string>(), j["args"]});
  }
  return events;
}

bool dispatch(const std::string& cmd, json args) {
  bool ok = false;
  Invocation inv{cmd, std::move(args),
                 InvokeResponder{[&ok](std::string) { ok = true; }, [](json) {}}};
  return command_dispatcher(std::move(inv)) && ok;
}

// Sends the events due within the look-ahead of `now` (seconds), notes with their delay, as the
// page does; returns the index of the first event not sent.
std::size_t send_ahead(const std::vector<Event>& events, std::size_t next, double now) {
  while (next < events.size() && events[next].at <= now + kLookAheadSec) {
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

bool start_once() {
  static const bool started = [] {
    audio_output_select(virtual_audio_backend());
    VirtualDeviceSpec spec;
    spec.pace = VirtualPace::Fast;
    spec.period_frames = 4800;  // large periods: the sleep between them caps the pace far above the engine's
    spec.keep_played_frames = 0;
    virtual_audio_add_device(spec);
    return dispatch("start_native_engine", json::object());
  }();
  return started;
}

// Plays the workload once from the engine's current position; returns the seconds of audio.
double play(const std::vector<Event>& events) {
  const double t0 = engine_seconds();
  const double length = events.back().at + 1.0;
  std::size_t next = 0;
  while (engine_seconds() - t0 < length) {
    const double now = engine_seconds() - t0;
    next = send_ahead(events, next, now);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return engine_seconds() - t0;
}

void BM_Workload(benchmark::State& state, const char* name) {
  if (!start_once()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const std::vector<Event> events = load_workload(name);
  double audio = 0.0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) audio += play(events);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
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

// The workload's messages as the engine would take them, sent ahead as `play` sends them.
std::vector<Scheduled> schedule(const std::vector<Event>& events) {
  std::vector<Scheduled> out;
  g_capture = &out;
  commands_set_poster(capture_message);
  const double length = events.back().at + 1.0;
  std::size_t next = 0;
  for (std::size_t block = 0; static_cast<double>(block * kBlockFrames) / kRate < length; ++block) {
    const double now = static_cast<double>(block * kBlockFrames) / kRate;
    g_capture_block = block;
    next = send_ahead(events, next, now);
  }
  commands_set_poster(post_engine_message);
  g_capture = nullptr;
  return out;
}

// The same workload rendered by the worker's sound state alone on this thread: the CPU cost of
// the engine's audio, without a device or a second thread.
void BM_WorkloadOneCore(benchmark::State& state, const char* name) {
  const std::vector<Scheduled> messages = schedule(load_workload(name));
  const std::size_t blocks = messages.back().block + static_cast<std::size_t>(kRate) / kBlockFrames;
  for (auto _ : state) {
    state.PauseTiming();
    Result<AudioWorkerPtr> made = audio_worker_new_offline(kRate);
    if (!made.ok()) {
      state.SkipWithError("worker set-up failed");
      return;
    }
    AudioWorker& w = *made.value();
    std::vector<Scheduled> queue = messages;
    state.ResumeTiming();
    std::size_t next = 0;
    for (std::size_t block = 0; block < blocks; ++block) {
      while (next < queue.size() && queue[next].block == block)
        audio_worker_handle(w, queue[next++].message);
      audio_worker_render_block(w);
    }
  }
  const double audio = static_cast<double>(blocks * kBlockFrames) / kRate;
  state.counters["x_realtime"] =
      benchmark::Counter(audio * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(BM_WorkloadOneCore, typical, "typical")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkloadOneCore, full_load, "full_load")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Workload, typical, "typical")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Workload, full_load, "full_load")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
