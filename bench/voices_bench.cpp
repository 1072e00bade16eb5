// Cost of one 256-frame block of each voice group at full polyphony, and of all groups together.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "audio/voice_stage.h"

namespace {

// The benchmarks borrow the one VoiceStage that loaded_stage builds, fill all its banks through
// fill_all, then time the render call of one bank or of the whole stage. run_spans holds the
// common loop: it keeps the frame clock, moves it on by a block per iteration and refills the
// banks with the timer stopped. The stage carries over from one benchmark to the next, so each run
// must begin with a fill.
constexpr float kSr = 48000.0f;
constexpr int kBlock = 256;
// Voices are refreshed every so many blocks so that every bank stays full while timed (the
// shortest sample, the closed hat at half speed, lasts 22,050 frames).
constexpr std::uint64_t kRefreshFrames = 64 * kBlock;

// Built on first use and kept until the process ends: release gives up ownership and nothing
// deletes the stage. No benchmark state is at hand here to report an error to, so a failed setup
// aborts.
VoiceStage& loaded_stage() {
  static VoiceStage* stage = [] {
    auto setup = voice_stage_new();
    if (!setup.ok()) std::abort();
    return setup.value().stage.release();
  }();
  return *stage;
}

// The fixed 0 goes with run_spans, which starts its clock at 0 after every fill; the two must stay
// in step.
void post(VoiceStage& s, EngineMessage m) {
  voice_stage_handle(s, m, 0, kSr);
}

// Every bank at its full polyphony, long notes.
void fill_all(VoiceStage& s) {
  voice_stage_panic(s);
  // A length of 60 seconds far outlasts the 16,384 frames, about 0.34 s, between two fills.
  for (int i = 0; i < 8; ++i)
    post(s, engine_message(MessageKind::BassNote, 55 + 5 * i, 0.8, 60, 0));
  for (int i = 0; i < 32; ++i)
    post(s, engine_message(MessageKind::PadNote, 110 + 7 * i, 0.8, 60, 0));
  for (int i = 0; i < 16; ++i)
    post(s, engine_message(MessageKind::LeadNote, 220 + 11 * i, 0.8, 60, 0));
  const char* names[4] = {"kick", "snare", "hat", "hatOpen"};
  for (int i = 0; i < 8; ++i) {
    EngineMessage m = engine_message(MessageKind::DrumHit, 48, 0.9, 0);
    m.text = names[i % 4];
    post(s, m);
  }
  // The same six values three times over. They are set here because BM_Drums8 renders through
  // s.buses, so its time includes the buses with these settings.
  post(s, engine_message(MessageKind::DrumBusFxSet, 30, 12000, 900, 3, 0.3, 0.5, 30, 12000, 900, 3,
                         0.3, 0.5, 30, 12000, 900, 3, 0.3, 0.5));
  for (int i = 0; i < 4; ++i) {
    post(s, engine_message(MessageKind::SubBassNote, 40 + 5 * i, 0.8, 60, 0));
    post(s, engine_message(MessageKind::SawLeadNote, 330 + 20 * i, 0.8, 60, 0));
    post(s, engine_message(MessageKind::ChoirNote, 262 + 20 * i, 0.8, 0));
    post(s, engine_message(MessageKind::Crash, 0.8, 0));
  }
  for (int i = 0; i < 8; ++i) {
    post(s, engine_message(MessageKind::BellNote, 262 + 30 * i, 0.8, 0));
    post(s, engine_message(MessageKind::PluckNote, 110 + 40 * i, 0.8, 0));
  }
}

// One 256-frame block per iteration, the banks kept full.
template <class RenderSpan>
void run_spans(benchmark::State& state, RenderSpan render) {
  VoiceStage& s = loaded_stage();
  fill_all(s);
  std::uint64_t now = 0;
  float out[kBlock];
  for (auto _ : state) {
    // Equality is enough because the clock starts at 0 and moves in steps of kBlock: after 64
    // blocks it is exactly 16,384. A refresh interval that is no multiple of kBlock would be
    // stepped over, and the banks would never be refilled.
    if (now == kRefreshFrames) {
      state.PauseTiming();
      fill_all(s);
      now = 0;
      state.ResumeTiming();
    }
    render(s, now, out);
    now += kBlock;
    benchmark::DoNotOptimize(out);
  }
  // Items are frames, so 48 million items per second would be 1,000 times real time.
  state.SetItemsProcessed(state.iterations() * kBlock);
}

}  // namespace

// The other banks are filled as well but not rendered here, so their voices add nothing to the
// time.
static void BM_Bass8(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    bass_bank_render_span(s.bass, now, kBlock, s.bass_config, kSr, out);
  });
}
static void BM_Pad32(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    pad_bank_render_span(s.pad, now, kBlock, s.pad_config, kSr, out);
  });
}
static void BM_Lead16(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    lead_bank_render_span(s.lead, now, kBlock, s.lead_config, kSr, out);
  });
}
static void BM_Drums8(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    render_drums_span(s.drums, now, kBlock, s.drum_samples, s.drum_config, s.buses, out);
  });
}
static void BM_SubBass4(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    subbass_bank_render_span(s.layers, s.settings, now, kBlock, kSr, out);
  });
}
static void BM_SawLead4(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    saw_lead_bank_render_span(s.layers, s.settings, now, kBlock, kSr, out);
  });
}
static void BM_Bell8(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    bell_bank_render_span(s.layers, s.layer_samples, s.settings, now, kBlock, out);
  });
}
static void BM_Choir4(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    choir_bank_render_span(s.layers, s.layer_samples, s.settings, now, kBlock, out);
  });
}
static void BM_Pluck8(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    pluck_bank_render_span(s.layers, s.settings, now, kBlock, out);
  });
}
static void BM_Crash4(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    crash_bank_render_span(s.layers, s.settings, now, kBlock, out);
  });
}
// The stage delivers its ten groups as separate fields of a frame. Summing them makes out depend
// on every group, and the sum is part of the time measured.
static void BM_AllVoices(benchmark::State& st) {
  run_spans(st, [](VoiceStage& s, std::uint64_t now, float* out) {
    VoiceFrame frames[kBlock];
    voice_stage_render(s, now, kBlock, kSr, frames);
    for (int i = 0; i < kBlock; ++i) {
      const VoiceFrame& f = frames[i];
      out[i] = f.bass + f.drums + f.pad + f.lead + f.sub_bass + f.bell + f.pluck + f.choir +
               f.saw_lead + f.crash;
    }
  });
}

BENCHMARK(BM_Bass8);
BENCHMARK(BM_Pad32);
BENCHMARK(BM_Lead16);
BENCHMARK(BM_Drums8);
BENCHMARK(BM_SubBass4);
BENCHMARK(BM_SawLead4);
BENCHMARK(BM_Bell8);
BENCHMARK(BM_Choir4);
BENCHMARK(BM_Pluck8);
BENCHMARK(BM_Crash4);
BENCHMARK(BM_AllVoices);
