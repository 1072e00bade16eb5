/*
 * Starts pad notes in a fixed bank, renders them in spans (a single frame is a span of 1), and
 * moves the ends of sounding notes when the release is shortened.
 */
#include "audio/pad.h"

#include "audio/voice_render.h"

PadBank pad_bank_new() noexcept {
  return PadBank{};
}

std::size_t pad_note_on(PadBank& bank, float freq, float velocity, float duration_sec,
                        float delay_sec, std::uint64_t now, const PadConfig& config,
                        float sr) noexcept {
  const std::size_t slot =
      synth_note_begin(bank, velocity, duration_sec, delay_sec, config.release, now, sr);
  PadVoice& v = bank[slot];
  three_osc_start(v, v.start, freq, config.detune_cents, sr);
  v.release_level = 0.0f;
  v.last_out = 0.0f;
  return slot;
}

void pad_bank_render_span(PadBank& bank, std::uint64_t now, std::size_t n, const PadConfig& c,
                          float sr, float* out) noexcept {
  QS_LANES_CALL(pad_span, bank, now, n, c, sr, out);
}

float pad_bank_render(PadBank& bank, std::uint64_t now, const PadConfig& c, float sr) noexcept {
  float out = 0.0f;
  pad_bank_render_span(bank, now, 1, c, sr, &out);
  return out;
}

void pad_release_set(PadBank& bank, PadConfig& config, float release, std::uint64_t now,
                     float sr) noexcept {
  const float old = config.release;
  config.release = release;
  // The new release is already stored, so later notes use it even when this returns early.
  if (!(old > release)) return;
  const std::uint64_t rf = secs_to_frames(release, sr);
  const std::uint64_t floor = now + secs_to_frames(0.001f, sr);
  for (PadVoice& v : bank) {
    if (!v.active) continue;
    // At 48000 Hz with a new release of 0.5 s, release_at 48000 and end 144000 give 72000. If now
    // is already 80000, the floor of about 80048 is used instead.
    const std::uint64_t c = v.release_at + rf;
    if (c < v.end) v.end = c > floor ? c : floor;
  }
}
