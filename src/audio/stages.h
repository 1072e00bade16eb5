// The worker's two sound stages and what passes between them each frame. The worker
// (worker.cpp) owns one of each, drains messages into them between blocks and calls them once
// per frame in the engine's order: voice groups, then the master side (mix with duck, effects,
// master chain, visualizer, recording capture). All calls are on the worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "audio/engine_message.h"
#include "sys/result.h"

// One frame of every voice group, before the mix.
struct VoiceFrame {
  float bass = 0.0f;
  float drums = 0.0f;
  float pad = 0.0f;
  float lead = 0.0f;
  float sub_bass = 0.0f;
  float bell = 0.0f;
  float pluck = 0.0f;
  float choir = 0.0f;
  float saw_lead = 0.0f;
  float crash = 0.0f;
};

// ---- Voice side: synth banks, drum sampler and buses, layer voices (voice_stage.cpp).
struct VoiceStage;
struct VoiceStageDeleter {
  void operator()(VoiceStage* s) const noexcept;
};
using VoiceStagePtr = std::unique_ptr<VoiceStage, VoiceStageDeleter>;

struct VoiceSetup {
  VoiceStagePtr stage;
  int drum_samples = 0;   // drum sample buffers that are not empty (0..4)
  int layer_samples = 0;  // layer sample buffers that are not empty (0..5)
};

// Set-up: decodes the drum samples, then the layer samples, then builds every bank at its
// defaults (nothing here depends on the rate; voices take it per call). Fails with "Drum sample
// load failed: {}" or "Layer sample load failed: {}".
Result<VoiceSetup> voice_stage_new();
// Handles a voice message (note, drum, synth and drum config kinds); false for other kinds.
// The received-message counters are the worker's, not this stage's.
bool voice_stage_handle(VoiceStage& s, EngineMessage& m, std::uint64_t now, float sr) noexcept;
// The voice groups' samples for frames now .. now + n - 1 (n at most 256: one block), and for
// frame `now` alone. Voices change only between blocks, so a block renders bank by bank.
void voice_stage_render(VoiceStage& s, std::uint64_t now, std::size_t n, float sr,
                        VoiceFrame* out) noexcept;
VoiceFrame voice_stage_frame(VoiceStage& s, std::uint64_t now, float sr) noexcept;
// Start frame of the latest kick, for the sidechain duck; none before the first kick.
std::optional<std::uint64_t> voice_stage_last_kick_frame(const VoiceStage& s) noexcept;
// `Panic`: banks re-created idle, drum-bus filter memories cleared; settings kept.
void voice_stage_panic(VoiceStage& s) noexcept;
// Sample-rate rebuild: drum buses back to pass-through with drive off; voices stay.
void voice_stage_rate_changed(VoiceStage& s, float sr) noexcept;
// Stores bass, drum, pad and lead active-slot counts in the statistics (after each block).
void voice_stage_publish_stats(const VoiceStage& s) noexcept;
// Frames of the next n from `now` on which every voice of a bank sounds, from the state before
// they are rendered; benchmarks use it to show how full a load keeps the banks.
struct FullFrames {
  std::size_t bass = 0, pad = 0, lead = 0, drums = 0;
};
FullFrames voice_stage_full_frames(const VoiceStage& s, std::uint64_t now, std::size_t n) noexcept;

// ---- Master side: mix and duck, effects, master chain, visualizer, recording (master_stage.cpp).
struct MasterStage;
struct MasterStageDeleter {
  void operator()(MasterStage* s) const noexcept;
};
using MasterStagePtr = std::unique_ptr<MasterStage, MasterStageDeleter>;

// Effects, master chain and visualizer at `sr`, no recording.
MasterStagePtr master_stage_new(float sr);
// Handles master, effects and recording messages; false for other kinds.
bool master_stage_handle(MasterStage& s, EngineMessage& m, std::uint64_t now, float sr) noexcept;
// Once per block, before its first frame (the duck length follows `sr`).
void master_stage_begin_block(MasterStage& s, float sr) noexcept;
// One frame: mix with duck, effects, master chain; feeds the visualizer and a running capture.
// Returns y, the frame's final sample.
float master_stage_frame(MasterStage& s, const VoiceFrame& voices,
                         std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                         float sr) noexcept;
// Frames now .. now + n - 1 at once, frame by frame the same as `master_stage_frame`: out[i]
// is frame i's final sample.
void master_stage_render(MasterStage& s, const VoiceFrame* voices, std::size_t n,
                         std::optional<std::uint64_t> last_kick_frame, std::uint64_t now, float sr,
                         float* out) noexcept;
// `Panic`: effects re-created at `sr`, EQ filter memories cleared; everything else kept.
void master_stage_panic(MasterStage& s, float sr) noexcept;
// Sample-rate rebuild: master chain, effects and visualizer created anew for `sr`; a running
// recording keeps going.
void master_stage_rate_changed(MasterStage& s, float sr) noexcept;
