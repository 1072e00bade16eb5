/*
 * Starts notes in the lead bank and renders it. The single-frame render is a span of one, so both
 * take the same path.
 */
#include "audio/lead.h"

#include "audio/pad.h"
#include "audio/voice_render.h"

std::size_t lead_note_on(LeadBank& bank, float freq, float velocity, float duration_sec,
                         float delay_sec, std::uint64_t now, const LeadConfig& config,
                         float sr) noexcept {
  const std::size_t slot =
      synth_note_begin(bank, velocity, duration_sec, delay_sec, config.release, now, sr);
  // The slot's `start` is read only after synth_note_begin has returned it. The filter state,
  // release levels and last output are then zeroed, so none carries over from the slot's earlier
  // note.
  LeadVoice& v = bank[slot];
  three_osc_start(v, v.start, freq, config.detune_cents, sr);
  v.lp_state = 0.0f;
  v.amp_release_level = 0.0f;
  v.filter_release_level = 0.0f;
  v.last_out = 0.0f;
  return slot;
}

void lead_bank_render_span(LeadBank& bank, std::uint64_t now, std::size_t n, const LeadConfig& c,
                           float sr, float* out) noexcept {
  QS_LANES_CALL(lead_span, bank, now, n, c, sr, out);
}

float lead_bank_render(LeadBank& bank, std::uint64_t now, const LeadConfig& c, float sr) noexcept {
  float out = 0.0f;
  lead_bank_render_span(bank, now, 1, c, sr, &out);
  return out;
}
