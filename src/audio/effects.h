// Chorus, reverb (four combs into two allpasses) and echo: the effects stage of the master
// chain. Lines are sized at creation for one sample rate; processing runs on the worker thread
// and never allocates.
#pragma once

#include <cstddef>
#include <vector>

struct ReverbComb {
  std::vector<float> line;
  std::size_t index = 0;
  float feedback = 0.84f;
};

struct ReverbAllpass {
  std::vector<float> line;
  std::size_t index = 0;
};

struct EchoLine {
  std::vector<float> line;
  std::size_t index = 0;
  float feedback = 0.42f;
  float wet = 0.0f;
};

struct ChorusLine {
  std::vector<float> line;
  std::size_t index = 0;
  float phase = 0.0f;  // LFO phase in cycles, [0, 1)
  float sample_rate = 0.0f;
  float rate_hz = 1.2f;
  float depth_s = 0.0006f;
  float wet = 0.0f;
  float base_delay = 0.0f;  // samples: 12 ms
};

struct EffectsState {
  ReverbComb combs[4];
  ReverbAllpass allpasses[2];
  float reverb_wet = 0.0f;
  EchoLine echo;
  ChorusLine chorus;
};

// The three returns of one frame; the chain adds them as (c + r) + e.
struct EffectsOut {
  float c = 0.0f;  // chorus output (the dry sample while the chorus is off)
  float r = 0.0f;  // reverb return
  float e = 0.0f;  // echo return
};

// The settings an `EffectsSet` carries, in payload order.
struct EffectsSettings {
  float reverb_wet = 0.0f;
  float reverb_decay = 0.84f;
  float delay_wet = 0.0f;
  float delay_feedback = 0.42f;
  float chorus_wet = 0.0f;
  float chorus_rate = 1.2f;
  float chorus_depth_ms = 0.6f;
};

// Zeroed lines for `sample_rate` and every effect off. Allocates: set-up, `Panic`, rate change.
EffectsState effects_new(float sample_rate);
// Length in samples of a line holding `seconds` at `sample_rate`: at least 1.
std::size_t effects_line_length(float seconds, float sample_rate) noexcept;
// Replaces the settings (each clamped to its range); lines, indices and phase stay.
void effects_set(EffectsState& fx, const EffectsSettings& s) noexcept;
// One frame. A stage whose wet is 0 is skipped and its line does not move.
EffectsOut effects_process(EffectsState& fx, float dry) noexcept;
// Frames dry[0 .. n-1] at once: out[i] is (c + r) + e of frame i, exactly as `effects_process`
// would give it frame by frame. `out` may be `dry`.
void effects_process_block(EffectsState& fx, const float* dry, float* out, std::size_t n) noexcept;
