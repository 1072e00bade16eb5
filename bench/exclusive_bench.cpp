// The exclusive render loop's period on a virtual endpoint at 48 kHz with 480-frame periods:
// each iteration feeds one period into the ring and lets the render thread run one round.
// The loop's own measure of a period (ring read, conversion, device write) is reported as
// period_mean_ns and period_max_ns; the iteration time adds the wake-up of the render thread.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio/ring.h"
#include "audio/stats.h"
#include "audio/wasapi_exclusive.h"
#include "sys/core_audio_virtual.h"

static void BM_ExclusivePeriod(benchmark::State& state) {
  const bool sixteen_bit = state.range(0) != 0;
  core_audio_select(virtual_core_audio_binding());
  core_audio_virtual_reset();
  VirtualEndpointSpec spec;
  spec.pace = VirtualEventPace::Manual;
  spec.accepts_f32 = !sixteen_bit;
  spec.keep_frames = 0;
  const std::string id = core_audio_virtual_add_endpoint(spec);

  RingEnds ring = ring_buffer_new();
  std::vector<StereoFrame> period(480, StereoFrame{0.25f, -0.25f});
  ring_push(ring.producer, period.data(), period.size());  // the first round runs at once
  Result<ExclusiveOpened> opened = open_wasapi_exclusive(48000.0f, ring.consumer);
  if (!opened.ok()) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  if (!core_audio_virtual_wait_rounds(id, 1)) {
    state.SkipWithError("the render thread did not run");
    return;
  }
  EngineStats& s = engine_stats();
  s.callback_max_ns.store(0);
  const std::uint64_t count0 = s.callback_count.load();
  const std::uint64_t total0 = s.callback_total_ns.load();
  const std::uint64_t underruns0 = s.underrun_events.load();

  for (auto _ : state) {
    ring_push(ring.producer, period.data(), period.size());
    if (!core_audio_virtual_pump(id, 1)) {
      state.SkipWithError("the render thread stopped");
      break;
    }
  }

  const std::uint64_t rounds = s.callback_count.load() - count0;
  if (rounds > 0) {
    state.counters["period_mean_ns"] =
        static_cast<double>(s.callback_total_ns.load() - total0) / static_cast<double>(rounds);
    state.counters["period_max_ns"] = static_cast<double>(s.callback_max_ns.load());
    state.counters["underruns"] = static_cast<double>(s.underrun_events.load() - underruns0);
  }
  state.SetItemsProcessed(state.iterations() * 480);
  exclusive_output_close(opened->output);
}
BENCHMARK(BM_ExclusivePeriod)->Arg(0)->Arg(1)->ArgName("i16")->UseRealTime();
