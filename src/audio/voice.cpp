/*
 * Maps waveform names to codes, starts bass notes and renders them through the eight-lane code. A
 * note first claims a slot with synth_note_begin, then gets its bass-only state here. The
 * single-voice and single-frame calls keep no formulas of their own: they wrap a voice in an
 * otherwise idle group, or ask for a span of one frame.
 */
#include "audio/voice.h"

#include "audio/voice_render.h"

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
  // Cleared only after synth_note_begin has captured it for the declick; earlier, a taken slot
  // would jump to silence.
  v.last_out = 0.0f;
  return slot;
}

BassEnvelopes bass_voice_envelopes(BassVoice& v, std::uint64_t now, const BassConfig& c,
                                   float sr) noexcept {
  // The voice in lane 0 of a group whose other lanes are idle, over the one frame.
  using namespace lanes_base;
  BassVoice group[kLanes];
  group[0] = v;
  group[0].active = true;
  // Forced on the copy so that a started voice yields values even at or past its end.
  group[0].end = now + 1;
  SpanLanes s;
  span_lanes(group, now, 1, s);
  LaneRows amp, fenv;
  bass_rows(group, s, now, 1, c, sr, amp, fenv, false);
  // Only the release state goes back, so asking for envelopes does not advance phase, filter or
  // declick.
  v.amp_release_level = group[0].amp_release_level;
  v.filter_release_level = group[0].filter_release_level;
  v.release_levels_taken = group[0].release_levels_taken;
  // An envelope of 1 with base 100 Hz and 3 octaves gives 800 Hz.
  return {amp[0][0], c.filter_base_freq * lanes_exp2(lanes_fill(fenv[0][0] * c.filter_octaves))[0]};
}

float bass_voice_render(BassVoice& v, std::uint64_t now, const BassConfig& c, float sr) noexcept {
  BassVoice group[kLanes];
  group[0] = v;
  float sum = 0.0f;
  QS_LANES_CALL(bass_group_render, group, now, 1, c, sr, &sum);
  // Copies everything back, including active, which is cleared once the end frame is reached.
  v = group[0];
  return sum;
}

void bass_bank_render_span(BassBank& bank, std::uint64_t now, std::size_t n,
                           const BassConfig& config, float sr, float* out) noexcept {
  QS_LANES_CALL(bass_span, bank, now, n, config, sr, out);
}

float bass_bank_render(BassBank& bank, std::uint64_t now, const BassConfig& config,
                       float sr) noexcept {
  float out = 0.0f;
  bass_bank_render_span(bank, now, 1, config, sr, &out);
  return out;
}
