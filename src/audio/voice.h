// Pieces shared by the three subtractive synth banks (bass, pad, lead): waveforms, the ADSR
// envelope, declick, slot choice and start phases; and the bass bank itself. Worker thread only;
// nothing here allocates.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "audio/frames.h"
#include "audio/vecmath.h"

enum class OscCode : std::uint8_t { Saw = 0, Triangle = 1, Sine = 2, Square = 3 };

// "sine"/"fatsine", "triangle"/"fattriangle"/"tri"/"fattri", "square"/"fatsquare"; anything
// else is a saw. The "fat" forms pick the same waveform: the oscillator count is per bank.
OscCode osc_type_from_name(std::string_view name) noexcept;

// PolyBLEP sawtooth for phase tau and increment delta, both in cycles.
inline float polyblep_saw(float tau, float delta) noexcept {
  const float naive = 2.0f * tau - 1.0f;
  float c = 0.0f;
  if (delta > tau) {
    const float x = tau / delta;
    c = 2.0f * x - x * x - 1.0f;
  } else if (tau > 1.0f - delta) {
    const float x = (tau - 1.0f) / delta;
    c = x * x + 2.0f * x + 1.0f;
  }
  return naive - c;
}

// A bank renders up to one block per call: envelopes voice by voice, eight frames at a time;
// oscillators, filters and declick frame after frame with the voices side by side, eight slots
// to a group, one lane per slot. Each lane does exactly the single-precision arithmetic of one
// voice (no fused or reordered operations), so only exp, exp2 and sin are approximations
// (vecmath.h); the bank sum still adds the voices in slot order.
inline constexpr std::size_t kMaxSpan = 256;
inline constexpr std::size_t kLanes = 8;

// The bank renderers are built for AVX2 as well as for plain x86-64; the loader picks the one
// the machine runs. AVX2 without FMA: every lane keeps the separately rounded operations. The
// thread sanitizer's runtime is not ready when the loader runs the picking code, so its builds
// keep one version.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(QS_NO_LANE_CLONES) && !defined(__SANITIZE_THREAD__)
#define QS_LANE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QS_LANE_CLONES
#endif

// Comparisons go half by half: GCC compares 8-lane vectors one lane at a time on a target
// without AVX, but 4-lane halves with single SSE instructions.
#define QS_LANES_COMPARE(name, T, H, op)                            \
  [[gnu::always_inline]] inline I32x8 name(T a, T b) noexcept {     \
    const H a0 = __builtin_shufflevector(a, a, 0, 1, 2, 3);         \
    const H a1 = __builtin_shufflevector(a, a, 4, 5, 6, 7);         \
    const H b0 = __builtin_shufflevector(b, b, 0, 1, 2, 3);         \
    const H b1 = __builtin_shufflevector(b, b, 4, 5, 6, 7);         \
    const I32x4 r0 = a0 op b0;                                      \
    const I32x4 r1 = a1 op b1;                                      \
    return __builtin_shufflevector(r0, r1, 0, 1, 2, 3, 4, 5, 6, 7); \
  }
QS_LANES_COMPARE(lanes_lt, F32x8, F32x4, <)
QS_LANES_COMPARE(lanes_le, F32x8, F32x4, <=)
QS_LANES_COMPARE(lanes_ne, F32x8, F32x4, !=)
QS_LANES_COMPARE(lanes_ilt, I32x8, I32x4, <)
#undef QS_LANES_COMPARE

[[gnu::always_inline]] inline F32x8 lanes_fill(float v) noexcept {
  return F32x8{} + v;
}
// Lanes of a where m is set, of b elsewhere.
[[gnu::always_inline]] inline F32x8 lanes_select(I32x8 m, F32x8 a, F32x8 b) noexcept {
  return reinterpret_cast<F32x8>((m & reinterpret_cast<I32x8>(a)) |
                                 (~m & reinterpret_cast<I32x8>(b)));
}
[[gnu::always_inline]] inline F32x8 lanes_exp(F32x8 x) noexcept {
  F32x8 r;
  vec_exp(x, r);
  return r;
}
[[gnu::always_inline]] inline F32x8 lanes_exp2(F32x8 x) noexcept {
  F32x8 r;
  vec_exp2(x, r);
  return r;
}
[[gnu::always_inline]] inline F32x8 lanes_sin(F32x8 x) noexcept {
  F32x8 r;
  vec_sin(x, r);
  return r;
}
[[gnu::always_inline]] inline bool lanes_any(I32x8 m) noexcept {
  const I32x4 o =
      __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
  std::uint64_t w[2];
  std::memcpy(w, &o, sizeof w);
  return (w[0] | w[1]) != 0;
}
[[gnu::always_inline]] inline I32x8 lanes_splat(std::int32_t v) noexcept {
  return I32x8{} + v;
}
[[gnu::always_inline]] inline F32x8 lanes_abs(F32x8 x) noexcept {
  return reinterpret_cast<F32x8>(reinterpret_cast<I32x8>(x) & 0x7FFFFFFF);
}

// Frame counts below this convert through 32-bit lanes; notes are at most minutes long, and
// longer counts convert one by one.
inline constexpr std::int64_t kNarrowLimit = 0x3FFFFFFF;

// One oscillator's value for each lane at its phase (radians); delta is phase_inc / 2pi.
[[gnu::always_inline]] inline F32x8 osc_lanes(OscCode code, F32x8 phase, F32x8 delta) noexcept {
  switch (code) {
    case OscCode::Triangle:
      return lanes_abs(phase / kTwoPi - 0.5f) * 4.0f - 1.0f;
    case OscCode::Sine:
      return lanes_sin(phase);
    case OscCode::Square:
      return lanes_select(lanes_lt(phase, lanes_fill(3.14159265f)), lanes_fill(1.0f),
                          lanes_fill(-1.0f));
    default: {
      // PolyBLEP saw; the corrections are computed only when a lane is next to a wrap.
      const F32x8 tau = phase / kTwoPi;
      const I32x8 after = lanes_lt(tau, delta);
      const I32x8 before = lanes_lt(1.0f - delta, tau);
      F32x8 c = {};
      if (lanes_any(before)) {
        const F32x8 x = (tau - 1.0f) / delta;
        c = lanes_select(before, x * x + 2.0f * x + 1.0f, c);
      }
      if (lanes_any(after)) {
        const F32x8 x = tau / delta;
        c = lanes_select(after, 2.0f * x - x * x - 1.0f, c);
      }
      return (2.0f * tau - 1.0f) - c;
    }
  }
}

// The phase one frame on, for the lanes in `on`.
[[gnu::always_inline]] inline F32x8 phase_advance(F32x8 phase, F32x8 inc, I32x8 on) noexcept {
  F32x8 p = phase + inc;
  p = lanes_select(lanes_le(lanes_fill(kTwoPi), p), p - kTwoPi, p);
  return lanes_select(on, p, phase);
}

// Envelope times of one frame: raw values for the comparisons, floored ones for the divisions.
struct EnvTimes {
  float attack, decay, sustain, release;
  float attack_div, decay_div, release_div;
};

inline EnvTimes env_times(float attack, float decay, float sustain, float release) noexcept {
  constexpr float kFloor = 0.000001f;
  return {attack,
          decay,
          sustain,
          release,
          std::fmax(attack, kFloor),
          std::fmax(decay, kFloor),
          std::fmax(release, kFloor)};
}

// Attack, decay and sustain while the gate is open; t in seconds from the note's start.
[[gnu::always_inline]] inline F32x8 env_gate_lanes(const EnvTimes& e, F32x8 t) noexcept {
  const I32x8 in_attack = lanes_lt(t, lanes_fill(e.attack));
  const F32x8 dt = t - e.attack;
  const I32x8 in_decay = lanes_lt(dt, lanes_fill(e.decay));
  F32x8 r = lanes_fill(e.sustain);
  if (lanes_any(in_decay & ~in_attack))
    r = lanes_select(in_decay, 1.0f + (e.sustain - 1.0f) * dt / e.decay_div, r);
  if (lanes_any(in_attack)) r = lanes_select(in_attack, t / e.attack_div, r);
  return r;
}

// static_cast<float>(d0 + k) for k = 0..7: eight consecutive frame counts.
[[gnu::always_inline]] inline F32x8 frame_run(std::uint64_t d0) noexcept {
  if (d0 < static_cast<std::uint64_t>(kNarrowLimit)) {
    const I32x8 k = {0, 1, 2, 3, 4, 5, 6, 7};
    return __builtin_convertvector(k + static_cast<std::int32_t>(d0), F32x8);
  }
  F32x8 r;
  for (std::size_t k = 0; k < kLanes; ++k) r[k] = static_cast<float>(d0 + k);
  return r;
}

// Per-voice values of a span, one row per lane; rows reach whole lanes past the span.
inline constexpr std::size_t kRowLength = kMaxSpan + kLanes;
using LaneRows = float[kLanes][kRowLength];
// Frame i of every row, one lane each.
[[gnu::always_inline]] inline F32x8 rows_column(const LaneRows& r, std::size_t i) noexcept {
  return F32x8{r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i]};
}

// One voice's envelope over its sounding frames from .. to - 1 of the n-frame span starting at
// `now`, eight frames at a time, 0 on the span's other frames: the gate's shape, then a release
// from the level the shape had on the first released frame (taken once: `taken`), 60 dB down at
// the release time. Envelopes are pure functions of the frame, so a voice's frames can be
// computed side by side while its oscillators and filter run frame by frame.
[[gnu::always_inline]] inline void env_run(const EnvTimes& e, std::uint64_t start,
                                           std::uint64_t release_at, float& level, bool& taken,
                                           std::uint64_t now, std::size_t from, std::size_t to,
                                           std::size_t n, float sr, float* out) noexcept {
  const std::uint64_t g0 = now + from;
  const std::size_t count = to - from;
  std::size_t r = count;  // first released frame, from `from`
  if (release_at <= g0) {
    r = 0;
  } else if (release_at - g0 < count) {
    r = static_cast<std::size_t>(release_at - g0);
  }
  float* o = out + from;
  for (std::size_t i = 0; i < r; i += kLanes)
    vec_store(env_gate_lanes(e, frame_run(g0 - start + i) / sr), o + i);
  if (r < count) {
    if (!taken) {
      const float t = static_cast<float>(g0 + r - start);
      level = env_gate_lanes(e, lanes_fill(t) / sr)[0];
      taken = true;
    }
    for (std::size_t i = r; i < count; i += kLanes) {
      const F32x8 tr = frame_run(g0 + i - release_at) / sr;
      const I32x8 open = lanes_lt(tr, lanes_fill(e.release));
      F32x8 v = {};
      if (lanes_any(open)) {
        // Closed frames get exponent 0: far past the release it would underflow into denormals,
        // which cost the multiplier many cycles.
        const F32x8 x = lanes_select(open, -6.908f * tr / e.release_div, F32x8{});
        v = lanes_select(open, level * lanes_exp(x), F32x8{});
      }
      vec_store(v, o + i);
    }
  }
  for (std::size_t i = 0; i < from; ++i) out[i] = 0.0f;
  for (std::size_t i = to; i < n; ++i) out[i] = 0.0f;
}

// The low-pass coefficient for each cutoff base * 2^(env * octaves) of an envelope row, over
// frames from .. to - 1 of an n-frame span, 0 on its other frames (out may be env).
[[gnu::always_inline]] inline void coeff_run(const float* env, float* out, std::size_t from,
                                             std::size_t to, std::size_t n, float base_freq,
                                             float octaves, float sr) noexcept {
  const float inv_sr = 1.0f / sr;
  for (std::size_t i = from; i < to; i += kLanes) {
    F32x8 level;
    vec_load(env + i, level);
    const F32x8 fc = base_freq * lanes_exp2(level * octaves);
    vec_store(inv_sr / (1.0f / (kTwoPi * fc) + inv_sr), out + i);
  }
  for (std::size_t i = 0; i < from; ++i) out[i] = 0.0f;
  for (std::size_t i = to; i < n; ++i) out[i] = 0.0f;
}

// A row of zeros for a lane that does not sound in the span.
[[gnu::always_inline]] inline void row_clear(float* row, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) row[i] = 0.0f;
}

// Declick of a group: adds each lane's carried value and steps it toward 0.
struct DeclickLanes {
  F32x8 offset, step, last_out;
};
[[gnu::always_inline]] inline F32x8 declick_lanes(DeclickLanes& d, F32x8 y, I32x8 on) noexcept {
  const F32x8 out = y + d.offset;
  const I32x8 moving = on & lanes_ne(d.offset, F32x8{});
  if (lanes_any(moving)) {
    const F32x8 next = d.offset - d.step;
    const I32x8 done = lanes_le(d.offset * next, F32x8{});
    d.offset = lanes_select(moving, lanes_select(done, F32x8{}, next), d.offset);
    d.step = lanes_select(moving & done, F32x8{}, d.step);
  }
  d.last_out = lanes_select(on, out, d.last_out);
  return lanes_select(on, out, F32x8{});
}

// A voice's declick state into lane l, and back.
template <class Voice>
[[gnu::always_inline]] inline void declick_lane_load(DeclickLanes& d, std::size_t l,
                                                     const Voice& v) noexcept {
  d.offset[l] = v.declick_offset;
  d.step[l] = v.declick_step;
  d.last_out[l] = v.last_out;
}
template <class Voice>
[[gnu::always_inline]] inline void declick_lane_store(const DeclickLanes& d, std::size_t l,
                                                      Voice& v) noexcept {
  v.declick_offset = d.offset[l];
  v.declick_step = d.step[l];
  v.last_out = d.last_out[l];
}

// Per-group frame bounds: lane l sounds on span frames from[l] <= i < to[l].
struct SpanLanes {
  I32x8 from, to;
};
// Reads the bounds of voices group[0 .. 7] for frames now .. now + n - 1 and frees those whose
// end falls in the span. False when no lane sounds.
template <class Voice>
bool span_lanes(Voice* group, std::uint64_t now, std::size_t n, SpanLanes& s) noexcept {
  const std::uint64_t stop = now + n;
  bool any = false;
  for (std::size_t l = 0; l < kLanes; ++l) {
    Voice& v = group[l];
    std::uint64_t from = now, to = now;
    if (v.active) {
      from = v.start > now ? v.start : now;
      to = v.end < stop ? v.end : stop;
      if (v.end < stop) v.active = false;
      if (from >= to) from = to = now;
    }
    any = any || to > from;
    s.from[l] = static_cast<std::int32_t>(from - now);
    s.to[l] = static_cast<std::int32_t>(to - now);
  }
  return any;
}

// A lane's sounding frames as offsets.
[[gnu::always_inline]] inline bool span_lane(const SpanLanes& s, std::size_t l, std::size_t& from,
                                             std::size_t& to) noexcept {
  from = static_cast<std::size_t>(s.from[l]);
  to = static_cast<std::size_t>(s.to[l]);
  return to > from;
}

// Adds frame i of a group into the bank sum in slot order and counts the non-zero outputs.
[[gnu::always_inline]] inline void bank_add(F32x8 out, float& sum, int& sounding) noexcept {
  float o[kLanes];
  std::memcpy(o, &out, sizeof o);
  float s = sum;
  int c = sounding;
  for (std::size_t l = 0; l < kLanes; ++l) {
    s += o[l];
    c += o[l] == 0.0f ? 0 : 1;
  }
  sum = s;
  sounding = c;
}

// Start phase in [0, 2pi) from a 0..modulus-1 remainder: a pure function of the start frame, so
// notes that start together are in phase.
inline float start_phase(std::uint64_t h, std::uint64_t modulus) noexcept {
  return (static_cast<float>(h % modulus) / static_cast<float>(modulus)) * kTwoPi;
}
inline std::uint64_t start_hash(std::uint64_t t0) noexcept {
  return t0 * 0x9E3779B1ull;
}

// The slot for a note starting at t0: a free one; else the releasing one nearest its end; else
// the oldest started; else (all scheduled later) the latest scheduled. Ties: lowest index.
template <class Voice, std::size_t N>
std::size_t choose_synth_slot(const std::array<Voice, N>& bank, std::uint64_t t0) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (!bank[i].active) return i;
  }
  std::size_t best = N;
  for (std::size_t i = 0; i < N; ++i) {
    const Voice& v = bank[i];
    if (v.release_at <= t0 && v.end > t0 && (best == N || v.end - t0 < bank[best].end - t0))
      best = i;
  }
  if (best != N) return best;
  for (std::size_t i = 0; i < N; ++i) {
    if (bank[i].start <= t0 && (best == N || bank[i].start < bank[best].start)) best = i;
  }
  if (best != N) return best;
  best = 0;
  for (std::size_t i = 1; i < N; ++i) {
    if (bank[i].start > bank[best].start) best = i;
  }
  return best;
}

// Carries a taken slot's last output into the new note (to fall to 0 over 64 frames).
template <class Voice>
void declick_capture(Voice& v) noexcept {
  if (v.active && !(v.last_out == 0.0f)) {
    v.declick_offset = v.last_out;
    v.declick_step = v.last_out * 0.015625f;
  } else {
    v.declick_offset = 0.0f;
    v.declick_step = 0.0f;
  }
}

// Takes the slot for a synth note starting `delay_sec` after `now` and sets what bass, pad and
// lead notes share: declick, gate and end frames. Returns the slot; the caller sets the rest.
template <class Voice, std::size_t N>
std::size_t synth_note_begin(std::array<Voice, N>& bank, float velocity, float duration_sec,
                             float delay_sec, float release_sec, std::uint64_t now,
                             float sr) noexcept {
  const std::uint64_t t0 = now + secs_to_frames(delay_sec, sr);
  const std::uint64_t gate = secs_to_frames(duration_sec, sr);
  const std::size_t slot = choose_synth_slot(bank, t0);
  Voice& v = bank[slot];
  declick_capture(v);
  v.active = true;
  v.release_levels_taken = false;
  v.velocity = velocity;
  v.start = t0;
  v.release_at = t0 + gate;
  v.end = v.release_at + secs_to_frames(release_sec, sr);
  return slot;
}

// One-pole low-pass coefficient for cutoff fc.
inline float one_pole_coeff(float fc, float sr) noexcept {
  return (1.0f / sr) / (1.0f / (kTwoPi * fc) + 1.0f / sr);
}

// 1/sqrt(n) for n sounding voices of a pad or lead frame; no scaling below two.
inline float bank_scale(int n) noexcept {
  return n >= 2 ? 1.0f / std::sqrt(static_cast<float>(n)) : 1.0f;
}

struct BassConfig {
  float gain = 0.251f;
  float amp_attack = 0.005f;
  float amp_decay = 0.2f;
  float amp_sustain = 0.6f;
  float amp_release = 0.3f;
  float filter_base_freq = 100.0f;
  float filter_octaves = 3.0f;
  float filter_attack = 0.005f;
  float filter_decay = 0.18f;
  float filter_sustain = 0.4f;
  float filter_release = 0.3f;
  OscCode osc_code = OscCode::Saw;
};

struct BassVoice {
  std::uint64_t start = 0;
  std::uint64_t release_at = 0;
  std::uint64_t end = 0;
  float velocity = 0.0f;
  float phase = 0.0f;
  float phase_inc = 0.0f;
  float lp_state = 0.0f;
  float amp_release_level = 0.0f;
  float filter_release_level = 0.0f;
  float last_out = 0.0f;
  float declick_offset = 0.0f;
  float declick_step = 0.0f;
  bool active = false;
  bool release_levels_taken = false;
};

inline constexpr std::size_t kBassVoices = 8;
using BassBank = std::array<BassVoice, kBassVoices>;

// Starts a note at now + delay on the slot chosen for that frame; returns the slot.
std::size_t bass_note_on(BassBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const BassConfig& config,
                         float sr) noexcept;

// Amplitude envelope and filter cutoff (Hz) of a sounding voice on frame `now`; takes the
// release levels on the first release frame.
struct BassEnvelopes {
  float amp;
  float cutoff;
};
BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& config,
                                   float sr) noexcept;
// One voice's output on frame `now` (0 when silent).
float bass_voice_render(BassVoice& v, std::uint64_t now, const BassConfig& config,
                        float sr) noexcept;
// Plain sum of the eight voices, slot 0 first, for frames now .. now + n - 1 (n <= kMaxSpan).
void bass_bank_render_span(BassBank& bank, std::uint64_t now, std::size_t n,
                           const BassConfig& config, float sr, float* out) noexcept;
float bass_bank_render(BassBank& bank, std::uint64_t now, const BassConfig& config,
                       float sr) noexcept;

template <class Bank>
std::uint64_t bank_active_count(const Bank& bank) noexcept {
  std::uint64_t n = 0;
  for (const auto& v : bank) n += v.active ? 1 : 0;
  return n;
}

// Frames of now .. now + n - 1 on which every slot of a synth bank sounds (started and not yet
// at its end), read from the bank as it stands before they are rendered. For measurements: it
// is not on the render path.
template <class Bank>
std::size_t bank_full_frames(const Bank& bank, std::uint64_t now, std::size_t n) noexcept {
  std::uint64_t from = now, to = now + n;
  for (const auto& v : bank) {
    if (!v.active) return 0;
    from = v.start > from ? v.start : from;
    to = v.end < to ? v.end : to;
  }
  return to > from ? static_cast<std::size_t>(to - from) : 0;
}
