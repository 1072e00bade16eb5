#include "audio/lead.h"

#include "audio/pad.h"

std::size_t lead_note_on(LeadBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const LeadConfig& config,
                         float sr) noexcept {
  const std::size_t slot =
      synth_note_begin(bank, velocity, duration_sec, delay_sec, config.release, now, sr);
  LeadVoice& v = bank[slot];
  three_osc_start(v, v.start, freq, config.detune_cents, sr);
  v.lp_state = 0.0f;
  v.amp_release_level = 0.0f;
  v.filter_release_level = 0.0f;
  v.last_out = 0.0f;
  return slot;
}

float lead_bank_render(LeadBank& bank, std::uint64_t now, const LeadConfig& c, float sr) noexcept {
  const EnvTimes e = env_times(c.attack, c.decay, c.sustain, c.release);
  float sum = 0.0f;
  int sounding = 0;
  for (LeadVoice& v : bank) {
    if (!v.active) continue;
    if (now >= v.end) {
      v.active = false;
      continue;
    }
    if (now < v.start) continue;
    const float env = three_osc_envelope(v, e, v.amp_release_level, now, sr);
    v.filter_release_level = v.amp_release_level;  // one envelope drives both
    const float o = three_osc_mix(v, c.osc_code);
    const float fc = c.filter_base_freq * std::exp2(env * c.filter_octaves);
    v.lp_state += one_pole_coeff(fc, sr) * (o - v.lp_state);
    const float out = declick_apply(v, env * v.lp_state * v.velocity * c.gain);
    sum += out;
    sounding += out == 0.0f ? 0 : 1;
  }
  return sum * bank_scale(sounding);
}
