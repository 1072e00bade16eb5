#include "audio/voice.h"

OscCode osc_type_from_name(std::string_view name) noexcept {
  if (name == "sine" || name == "fatsine") return OscCode::Sine;
  if (name == "triangle" || name == "fattriangle" || name == "tri" || name == "fattri") {
    return OscCode::Triangle;
  }
  if (name == "square" || name == "fatsquare") return OscCode::Square;
  return OscCode::Saw;
}

void bank_scale_span(const float* sum, const int* sounding, std::size_t n, float* out) noexcept {
  int last = 0;
  float scale = 1.0f;
  for (std::size_t f = 0; f < n; ++f) {
    if (sounding[f] != last) {
      last = sounding[f];
      scale = bank_scale(last);
    }
    out[f] = sum[f] * scale;
  }
}

std::size_t bass_note_on(BassBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const BassConfig& config,
                         float sr) noexcept {
  const std::size_t slot =
      synth_note_begin(bank, velocity, duration_sec, delay_sec, config.amp_release, now, sr);
  BassVoice& v = bank[slot];
  v.phase = start_phase(start_hash(v.start), 1000000);
  v.phase_inc = kTwoPi * freq / sr;
  v.lp_state = 0.0f;
  v.amp_release_level = 0.0f;
  v.filter_release_level = 0.0f;
  v.last_out = 0.0f;
  return slot;
}

namespace {

struct BassLanes {
  F32x8 phase, inc, delta, velocity, lp;
  EnvLanes amp, filter;
  DeclickLanes declick;
};

[[gnu::always_inline]] inline BassLanes bass_lanes_load(const BassVoice* g) noexcept {
  BassLanes b;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const BassVoice& v = g[l];
    b.phase[l] = v.phase;
    b.inc[l] = v.phase_inc;
    b.delta[l] = v.phase_inc / kTwoPi;
    b.velocity[l] = v.velocity;
    b.lp[l] = v.lp_state;
    b.amp.level[l] = v.amp_release_level;
    b.filter.level[l] = v.filter_release_level;
    b.amp.taken[l] = v.release_levels_taken ? -1 : 0;
    b.declick.offset[l] = v.declick_offset;
    b.declick.step[l] = v.declick_step;
    b.declick.last_out[l] = v.last_out;
  }
  b.filter.taken = b.amp.taken;
  return b;
}

[[gnu::always_inline]] inline void bass_lanes_store(const BassLanes& b, BassVoice* g) noexcept {
  for (std::size_t l = 0; l < kLanes; ++l) {
    BassVoice& v = g[l];
    v.phase = b.phase[l];
    v.lp_state = b.lp[l];
    v.amp_release_level = b.amp.level[l];
    v.filter_release_level = b.filter.level[l];
    v.release_levels_taken = b.amp.taken[l] != 0;
    v.declick_offset = b.declick.offset[l];
    v.declick_step = b.declick.step[l];
    v.last_out = b.declick.last_out[l];
  }
}

// Envelopes of frame i for the lanes of a group: amplitude, and the filter cutoff in Hz.
struct BassFrame {
  I32x8 on;
  F32x8 amp, cutoff;
};
[[gnu::always_inline]] inline BassFrame bass_frame_envelopes(BassLanes& b, const SpanLanes& s, const EnvTimes& ea,
                               const EnvTimes& ef, const BassConfig& c, std::size_t i,
                               float sr) noexcept {
  const I32x8 iv = lanes_splat(static_cast<std::int32_t>(i));
  const I32x8 on = ~lanes_ilt(iv, s.from) & lanes_ilt(iv, s.to);
  const I32x8 released = on & ~lanes_ilt(iv, s.rel);
  const I32x8 gate = on & ~released;
  const F32x8 t = lanes_frames(s.since_start, i) / sr;
  const F32x8 tr = lanes_frames(s.since_release, i) / sr;
  const F32x8 amp = env_lanes(ea, b.amp, gate, released, t, tr);
  const F32x8 fenv = env_lanes(ef, b.filter, gate, released, t, tr);
  return {on, amp, c.filter_base_freq * lanes_exp2(fenv * c.filter_octaves)};
}

// Renders the group of eight bass voices g[0..7] over the span into sum (slot order).
QS_LANE_CLONES void bass_group_render(BassVoice* g, std::uint64_t now, std::size_t n, const BassConfig& c,
                       float sr, float* sum) noexcept {
  SpanLanes s;
  if (!span_lanes(g, now, n, s)) return;
  const EnvTimes ea = env_times(c.amp_attack, c.amp_decay, c.amp_sustain, c.amp_release);
  const EnvTimes ef =
      env_times(c.filter_attack, c.filter_decay, c.filter_sustain, c.filter_release);
  const float inv_sr = 1.0f / sr;
  BassLanes b = bass_lanes_load(g);
  int sounding_unused = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const BassFrame f = bass_frame_envelopes(b, s, ea, ef, c, i, sr);
    if (!lanes_any(f.on)) continue;
    const F32x8 o = osc_lanes(c.osc_code, b.phase, b.delta);
    b.phase = phase_advance(b.phase, b.inc, f.on);
    const F32x8 coeff = inv_sr / (1.0f / (kTwoPi * f.cutoff) + inv_sr);
    b.lp = lanes_select(f.on, b.lp + coeff * (o - b.lp), b.lp);
    const F32x8 y = f.amp * b.lp * b.velocity * c.gain;
    bank_add(declick_lanes(b.declick, y, f.on), sum[i], sounding_unused);
  }
  bass_lanes_store(b, g);
}

}  // namespace

BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& c,
                                   float sr) noexcept {
  // The voice in lane 0 of a group whose other lanes are idle.
  BassVoice group[kLanes];
  group[0] = v;
  group[0].active = true;
  group[0].end = now + 1;
  SpanLanes s;
  span_lanes(group, now, 1, s);
  const EnvTimes ea = env_times(c.amp_attack, c.amp_decay, c.amp_sustain, c.amp_release);
  const EnvTimes ef =
      env_times(c.filter_attack, c.filter_decay, c.filter_sustain, c.filter_release);
  BassLanes b = bass_lanes_load(group);
  const BassFrame f = bass_frame_envelopes(b, s, ea, ef, c, 0, sr);
  v.amp_release_level = b.amp.level[0];
  v.filter_release_level = b.filter.level[0];
  v.release_levels_taken = b.amp.taken[0] != 0;
  return {f.amp[0], f.cutoff[0]};
}

float bass_voice_render(BassVoice& v, std::uint64_t now, const BassConfig& c, float sr) noexcept {
  BassVoice group[kLanes];
  group[0] = v;
  float sum = 0.0f;
  bass_group_render(group, now, 1, c, sr, &sum);
  v = group[0];
  return sum;
}

void bass_bank_render_span(BassBank& bank, std::uint64_t now, std::size_t n,
                           const BassConfig& config, float sr, float* out) noexcept {
  for (std::size_t f = 0; f < n; ++f) out[f] = 0.0f;
  for (std::size_t g = 0; g < kBassVoices; g += kLanes)
    bass_group_render(bank.data() + g, now, n, config, sr, out);
}

float bass_bank_render(BassBank& bank, std::uint64_t now, const BassConfig& config,
                       float sr) noexcept {
  float out = 0.0f;
  bass_bank_render_span(bank, now, 1, config, sr, &out);
  return out;
}
