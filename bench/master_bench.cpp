// Cost of the master side per 256-frame block at 48,000 Hz, and of a whole worker block with
// every voice bank full and every effect on. "x_realtime" is audio time rendered per second of
// work: how many times faster than real time the block runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/drums.h"
#include "audio/effects.h"
#include "audio/master.h"
#include "audio/stages.h"
#include "audio/stats.h"
#include "audio/visualizer.h"
#include "audio/worker.h"

namespace {

constexpr float kRate = 48000.0f;
constexpr int kBlock = 256;

void realtime_counter(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock / kRate, benchmark::Counter::kIsRate);
}

// A fixed test signal, computed once so the benchmarks do not time its sines.
float signal(std::uint64_t n) {
  static const std::vector<float> table = [] {
    std::vector<float> t(4096);
    for (std::size_t i = 0; i < t.size(); ++i)
      t[i] = 0.4f * std::sin(0.013f * static_cast<float>(i)) +
             0.1f * std::sin(0.31f * static_cast<float>(i));
    return t;
  }();
  return table[n % table.size()];
}

EffectsSettings all_effects_on() {
  return EffectsSettings{0.4f, 0.85f, 0.35f, 0.5f, 0.3f, 1.2f, 3.0f};
}

void BM_EffectsBlock(benchmark::State& state) {
  EffectsState fx = effects_new(kRate);
  effects_set(fx, all_effects_on());
  std::uint64_t n = 0;
  float in[kBlock], out[kBlock];
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i, ++n) in[i] = signal(n);
    effects_process_block(fx, in, out, kBlock);
    benchmark::DoNotOptimize(out);
  }
  realtime_counter(state);
}
BENCHMARK(BM_EffectsBlock);

void BM_MasterChainBlock(benchmark::State& state) {
  MasterChain m = master_chain_new(kRate);
  effects_set(m.effects, all_effects_on());
  master_set_eq(m.eq, 120.0f, 3.0f, 1200.0f, -2.0f, 9000.0f, 2.5f, kRate);
  master_set_saturation(m.saturation, 0.4f, 0.5f);
  master_set_input_gain(m.state, 1.5f);
  std::uint64_t n = 0;
  float x[kBlock];
  for (auto _ : state) {
    for (int i = 0; i < kBlock; ++i, ++n) x[i] = 2.0f * signal(n);
    master_process_block(m, x, kBlock);
    benchmark::DoNotOptimize(x);
  }
  realtime_counter(state);
}
BENCHMARK(BM_MasterChainBlock);

// One analysis and publication per block: more often than the worker's one per 960 frames.
void BM_VisualizerAnalysisPerBlock(benchmark::State& state) {
  Visualizer v = visualizer_new(kRate);
  for (int i = 0; i < kVisualizerHistory; ++i) v.history[i] = signal(static_cast<std::uint64_t>(i));
  for (auto _ : state) {
    visualizer_update(v);
    benchmark::DoNotOptimize(v.smoothed_db.data());
  }
  realtime_counter(state);
}
BENCHMARK(BM_VisualizerAnalysisPerBlock);

EngineMessage note(MessageKind kind, float freq) {
  return engine_message(kind, freq, 0.8f, 30.0f, 0.0f);
}

// Every synth and layer bank filled, re-triggered every 32 blocks so that short sounds (bells,
// plucks, crashes) keep sounding.
void fill_every_bank(AudioWorker& w) {
  auto send = [&](EngineMessage m) { audio_worker_handle(w, m); };
  for (int i = 0; i < 8; ++i) send(note(MessageKind::BassNote, 55.0f + 5.0f * i));
  for (int i = 0; i < 32; ++i) send(note(MessageKind::PadNote, 220.0f + 7.0f * i));
  for (int i = 0; i < 16; ++i) send(note(MessageKind::LeadNote, 440.0f + 11.0f * i));
  for (int i = 0; i < 4; ++i) send(note(MessageKind::SubBassNote, 40.0f + 2.0f * i));
  for (int i = 0; i < 4; ++i) send(note(MessageKind::SawLeadNote, 330.0f + 9.0f * i));
  for (int i = 0; i < 8; ++i)
    send(engine_message(MessageKind::BellNote, 523.0f + 20.0f * i, 0.7f, 0.0f));
  for (int i = 0; i < 8; ++i)
    send(engine_message(MessageKind::PluckNote, 262.0f + 13.0f * i, 0.7f, 0.0f));
  for (int i = 0; i < 4; ++i)
    send(engine_message(MessageKind::ChoirNote, 262.0f + 30.0f * i, 0.7f, 0.0f));
  for (int i = 0; i < 4; ++i) send(engine_message(MessageKind::Crash, 0.7f, 0.0f));
}

// A hit for each drum voice that has ended, so that all eight stay busy: a hit into a full pool
// would replace voice 0 and leave the ended ones idle.
void refill_drums(AudioWorker& w, std::uint64_t& hits) {
  const char* drums[] = {"kick", "snare", "hat", "hatOpen"};
  const std::uint64_t busy = engine_stats().drum_active_voices.load(std::memory_order_relaxed);
  for (std::uint64_t i = busy; i < kDrumVoices; ++i) {
    EngineMessage m = engine_message(MessageKind::DrumHit, 60.0f, 0.9f, 0.0f);
    m.text = drums[hits++ % 4];
    audio_worker_handle(w, m);
  }
}

// The worker's own block (voices, master side, ring push, statistics) with every voice bank
// full, every drum bus and master effect on.
void BM_FullLoadWorkerBlock(benchmark::State& state) {
  Result<AudioWorkerPtr> made = audio_worker_new_offline(kRate);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  AudioWorker& w = *made.value();
  EngineMessage settings[] = {
      engine_message(MessageKind::EffectsSet, 0.4f, 0.85f, 0.35f, 0.5f, 0.3f, 1.2f, 3.0f),
      engine_message(MessageKind::MasterEqSet, 120.0f, 3.0f, 1200.0f, -2.0f, 9000.0f, 2.5f),
      engine_message(MessageKind::SaturationSet, 0.4f, 0.5f),
      engine_message(MessageKind::DrumBusFxSet, 40.0f, 12000.0f, 90.0f, 3.0f, 0.3f, 0.4f, 120.0f,
                     11000.0f, 2000.0f, 2.0f, 0.2f, 0.3f, 300.0f, 15000.0f, 8000.0f, 1.5f, 0.1f,
                     0.2f),
  };
  for (EngineMessage& m : settings) audio_worker_handle(w, m);
  stats_store(engine_stats().drum_active_voices, 0);
  std::uint64_t blocks = 0, hits = 0, drums_full = 0;
  for (auto _ : state) {
    if (blocks++ % 32 == 0) fill_every_bank(w);
    refill_drums(w, hits);
    drums_full += audio_worker_full_frames(w).drums;
    audio_worker_render_block(w);
    benchmark::DoNotOptimize(audio_worker_block(w));
  }
  realtime_counter(state);
  // Slots sounding after the last block, and the share of frames with all eight drums sounding,
  // to show the banks were full.
  const EngineStats& st = engine_stats();
  state.counters["bass"] = static_cast<double>(st.bass_active_voices.load());
  state.counters["pad"] = static_cast<double>(st.pad_active_voices.load());
  state.counters["lead"] = static_cast<double>(st.lead_active_voices.load());
  state.counters["drums"] = static_cast<double>(st.drum_active_voices.load());
  state.counters["drums_full"] =
      static_cast<double>(drums_full) / static_cast<double>(blocks * kBlockFrames);
}
BENCHMARK(BM_FullLoadWorkerBlock);

}  // namespace
