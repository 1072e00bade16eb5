// The master chain: mix of the voice groups with the sidechain duck, effects, input gain and
// pre-gain 0.4, three-band peaking EQ, soft-knee compressor, saturation and the 96-frame
// look-ahead limiter. Worker thread only; the per-frame path never allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/biquad.h"
#include "audio/effects.h"
#include "audio/stages.h"

inline constexpr int kLimiterWindow = 96;

struct MasterState {
  float limiter_line[kLimiterWindow] = {};
  unsigned limiter_index = 0;         // slot read and overwritten next
  float comp_attack_coef = 0.0f;      // 10 ms, while the reduction rises
  float comp_release_coef = 0.0f;     // 250 ms, while it falls
  float limiter_attack_coef = 0.0f;   // 1 ms, while the gain falls
  float limiter_release_coef = 0.0f;  // 50 ms, while it rises
  float comp_slope = 0.6f;            // 1 - 1/ratio, ratio 2.5
  float comp_knee_half_db = 9.0f;
  float comp_knee_scale = 1.0f / 36.0f;
  float limiter_ceiling_sq = 0.891136f;  // 0.944 squared
  float gain_reduction_db = 0.0f;
  float limiter_gain = 1.0f;
  float input_gain = 1.0f;  // [0, 4]
  float limiter_peak = 0.0f;
  std::uint32_t limiter_peak_count = 0;  // frames since the last rescan
};

struct MasterEq {
  Biquad low, mid, high;  // identity until the first `MasterEqSet`
  bool enabled = false;
};

struct Saturation {
  float amount = 0.0f;  // [0, 0.99]
  float wet = 0.0f;     // [0, 1]
};

struct MasterChain {
  MasterState state;
  MasterEq eq;
  Saturation saturation;
  EffectsState effects;
};

// Chain at `sr`: coefficients computed, limiter empty, input gain 1, EQ identity and
// disabled, saturation off, effects off. Allocates the effect lines.
MasterChain master_chain_new(float sr);
MasterState master_state_new(float sr) noexcept;

// Duck length in frames for `sr` (0.155 s, truncated); computed once per block.
std::uint32_t master_duck_frames(float sr) noexcept;
// Duck factor at frame `now`: 0.45 on the kick's start frame rising linearly to 1 over
// `duck_frames`; 1 before the kick, after the duck and with no kick yet.
float master_duck(std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                  std::uint32_t duck_frames) noexcept;
// The dry sample: drums, lead, bell, pluck, choir, saw lead and crash in that order, then
// duck x ((bass + pad) + sub-bass). Each group arrives with its own gain applied.
float master_mix(const VoiceFrame& in, float duck) noexcept;

// Steps after the mix: effects, gain x 0.4, EQ, compressor, saturation, limiter. Returns y,
// the sample that entered the limiter 96 frames earlier, scaled by the limiter gain.
float master_process(MasterChain& m, float dry) noexcept;
// The parts of `master_process` after the effects, for callers with their own stage result.
float master_after_effects(MasterChain& m, float stage) noexcept;

// Frame by frame the same as the calls above, a block at a time: `x` holds n frames and is
// replaced by their results. Settings are the block's, as messages arrive between blocks.
// The dry samples of frames now .. now + n - 1, each with its own duck factor.
void master_mix_block(const VoiceFrame* in, std::size_t n,
                      std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                      std::uint32_t duck_frames, float* out) noexcept;
void master_process_block(MasterChain& m, float* x, std::size_t n) noexcept;
void master_after_effects_block(MasterChain& m, float* x, std::size_t n) noexcept;

// The single steps, in chain order (each updates its state and returns the new sample).
float master_compress(MasterState& s, float x) noexcept;
float master_saturate(const Saturation& sat, float x) noexcept;
float master_limit(MasterState& s, float x) noexcept;

// `MasterInputGainSet`: held to [0, 4].
void master_set_input_gain(MasterState& s, float gain) noexcept;
// `MasterEqSet`: peaking sections (Q 1) replace coefficients only; the EQ runs while any band
// is at least 0.05 dB away from flat.
void master_set_eq(MasterEq& eq, float low_freq, float low_gain_db, float mid_freq,
                   float mid_gain_db, float high_freq, float high_gain_db, float sr) noexcept;
// `SaturationSet`: amount held to [0, 0.99], wet to [0, 1].
void master_set_saturation(Saturation& sat, float amount, float wet) noexcept;
// `Panic`: EQ filter memories to zero, coefficients and everything else kept.
void master_eq_clear(MasterEq& eq) noexcept;
