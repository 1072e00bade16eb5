#include "audio/voice.h"

OscCode osc_type_from_name(std::string_view name) noexcept {
  if (name == "sine" || name == "fatsine") return OscCode::Sine;
  if (name == "triangle" || name == "fattriangle" || name == "tri" || name == "fattri") {
    return OscCode::Triangle;
  }
  if (name == "square" || name == "fatsquare") return OscCode::Square;
  return OscCode::Saw;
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

// Amplitude and filter envelope rows of a group's sounding voices; with `to_coeff` the filter
// row becomes the low-pass coefficient.
[[gnu::always_inline]] inline void bass_rows(BassVoice* g, const SpanLanes& s, std::uint64_t now,
                                             std::size_t n, const BassConfig& c, float sr,
                                             LaneRows& amp, LaneRows& coeff,
                                             bool to_coeff) noexcept {
  const EnvTimes ea = env_times(c.amp_attack, c.amp_decay, c.amp_sustain, c.amp_release);
  const EnvTimes ef =
      env_times(c.filter_attack, c.filter_decay, c.filter_sustain, c.filter_release);
  for (std::size_t l = 0; l < kLanes; ++l) {
    BassVoice& v = g[l];
    std::size_t from, to;
    if (!span_lane(s, l, from, to)) {
      row_clear(amp[l], n);
      row_clear(coeff[l], n);
      continue;
    }
    // Both release levels are taken on the same frame.
    bool amp_taken = v.release_levels_taken;
    env_run(ea, v.start, v.release_at, v.amp_release_level, amp_taken, now, from, to, n, sr,
            amp[l]);
    env_run(ef, v.start, v.release_at, v.filter_release_level, v.release_levels_taken, now, from,
            to, n, sr, coeff[l]);
    if (to_coeff)
      coeff_run(coeff[l], coeff[l], from, to, n, c.filter_base_freq, c.filter_octaves, sr);
  }
}

// Renders the group of eight bass voices g[0..7] over the span into sum (slot order).
QS_LANE_CLONES void bass_group_render(BassVoice* g, std::uint64_t now, std::size_t n,
                                      const BassConfig& c, float sr, float* sum) noexcept {
  SpanLanes s;
  if (!span_lanes(g, now, n, s)) return;
  F32x8 outs[kMaxSpan];
  LaneRows amp, coeff;
  bass_rows(g, s, now, n, c, sr, amp, coeff, true);
  F32x8 phase, inc, delta, velocity, lp;
  DeclickLanes declick;
  for (std::size_t l = 0; l < kLanes; ++l) {
    const BassVoice& v = g[l];
    phase[l] = v.phase;
    inc[l] = v.phase_inc;
    delta[l] = v.phase_inc / kTwoPi;
    velocity[l] = v.velocity;
    lp[l] = v.lp_state;
    declick_lane_load(declick, l, v);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const I32x8 iv = lanes_splat(static_cast<std::int32_t>(i));
    const I32x8 on = ~lanes_ilt(iv, s.from) & lanes_ilt(iv, s.to);
    if (!lanes_any(on)) {
      outs[i] = F32x8{};
      continue;
    }
    const F32x8 o = osc_lanes(c.osc_code, phase, delta);
    phase = phase_advance(phase, inc, on);
    lp = lanes_select(on, lp + rows_column(coeff, i) * (o - lp), lp);
    const F32x8 y = rows_column(amp, i) * lp * velocity * c.gain;
    outs[i] = declick_lanes(declick, y, on);
  }
  // Added in slot order after the frames, so that one frame's additions overlap the next's.
  int sounding_unused = 0;
  for (std::size_t i = 0; i < n; ++i) bank_add(outs[i], sum[i], sounding_unused);
  for (std::size_t l = 0; l < kLanes; ++l) {
    BassVoice& v = g[l];
    if (s.to[l] <= s.from[l]) continue;
    v.phase = phase[l];
    v.lp_state = lp[l];
    declick_lane_store(declick, l, v);
  }
}

}  // namespace

BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& c,
                                   float sr) noexcept {
  // The voice in lane 0 of a group whose other lanes are idle, over the one frame.
  BassVoice group[kLanes];
  group[0] = v;
  group[0].active = true;
  group[0].end = now + 1;
  SpanLanes s;
  span_lanes(group, now, 1, s);
  LaneRows amp, fenv;
  bass_rows(group, s, now, 1, c, sr, amp, fenv, false);
  v.amp_release_level = group[0].amp_release_level;
  v.filter_release_level = group[0].filter_release_level;
  v.release_levels_taken = group[0].release_levels_taken;
  return {amp[0][0], c.filter_base_freq * lanes_exp2(lanes_fill(fenv[0][0] * c.filter_octaves))[0]};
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
