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

BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& c,
                                   float sr) noexcept {
  const EnvTimes amp = env_times(c.amp_attack, c.amp_decay, c.amp_sustain, c.amp_release);
  const EnvTimes flt =
      env_times(c.filter_attack, c.filter_decay, c.filter_sustain, c.filter_release);
  const float t = static_cast<float>(now - v.start) / sr;
  float aenv, fenv;
  if (now < v.release_at) {
    aenv = env_gate(amp, t);
    fenv = env_gate(flt, t);
  } else {
    if (!v.release_levels_taken) {
      v.amp_release_level = env_gate(amp, t);
      v.filter_release_level = env_gate(flt, t);
      v.release_levels_taken = true;
    }
    const float tr = static_cast<float>(now - v.release_at) / sr;
    aenv = env_release(amp, v.amp_release_level, tr);
    fenv = env_release(flt, v.filter_release_level, tr);
  }
  return {aenv, c.filter_base_freq * std::exp2(fenv * c.filter_octaves)};
}

float bass_voice_render(BassVoice& v, std::uint64_t now, const BassConfig& c, float sr) noexcept {
  if (!v.active) return 0.0f;
  if (now >= v.end) {
    v.active = false;
    return 0.0f;
  }
  if (now < v.start) return 0.0f;
  const BassEnvelopes e = bass_voice_envelopes(v, now, c, sr);
  const float o = osc_next(c.osc_code, v.phase, v.phase_inc);
  v.lp_state += one_pole_coeff(e.cutoff, sr) * (o - v.lp_state);
  return declick_apply(v, e.amp * v.lp_state * v.velocity * c.gain);
}

float bass_bank_render(BassBank& bank, std::uint64_t now, const BassConfig& config,
                       float sr) noexcept {
  float sum = 0.0f;
  for (BassVoice& v : bank) sum += bass_voice_render(v, now, config, sr);
  return sum;
}
