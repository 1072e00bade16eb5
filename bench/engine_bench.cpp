// Engine core costs: a post, the ring's two ends per 256 frames, one worker block.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/engine.h"
#include "audio/output.h"
#include "audio/ring.h"
#include "audio/worker.h"
#include "sys/virtual_audio.h"

// Three parts are timed apart from each other. Messages go to a running engine on a virtual device
// at the Fast pace, while the ring and the offline worker are local objects driven on the
// benchmark's own thread. Setup comes before the timing loops, so engine start and construction
// are not measured.
static void BM_PostEngineMessage(benchmark::State& state) {
  // Static because the library may call this function several times with growing iteration counts,
  // while the engine is to be started once per process.
  static bool started = [] {
    audio_output_select(virtual_audio_backend());
    VirtualDeviceSpec spec;
    spec.pace = VirtualPace::Fast;
    virtual_audio_add_device(spec);
    return start_engine().ok();
  }();
  if (!started) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (auto _ : state) {
    Status s = post_engine_message(engine_message(MessageKind::BassNote, 110.0f, 0.0f, 0.1f, 0.0f));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PostEngineMessage);

static void BM_RingPushPull256(benchmark::State& state) {
  RingEnds r = ring_buffer_new();
  std::vector<StereoFrame> block(256, StereoFrame{0.25f, 0.25f});
  std::vector<float> device(512);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring_push(r.producer, block.data(), block.size()));
    // 512 floats at 2 channels are 256 frames, so a pull asks for as much as the push before it
    // offered.
    ring_pull_frames(r.consumer, device.data(), device.size(), 2);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RingPushPull256);

static void BM_WorkerBlockNoVoices(benchmark::State& state) {
  Result<AudioWorkerPtr> w = audio_worker_new_offline(48000.0f);
  if (!w.ok()) {
    state.SkipWithError(w.error().c_str());
    return;
  }
  for (auto _ : state) audio_worker_render_block(*w.value());
  state.SetItemsProcessed(state.iterations() * 256);
  // Real-time ratio: 256 frames at 48 kHz are 5.33 ms of sound.
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 256.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkerBlockNoVoices);
