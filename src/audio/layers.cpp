/*
 * Starts notes for six kinds of layer voice and renders them, a bank at a time, into a buffer the
 * caller owns. A note-on turns its delay into an absolute start frame and fills a slot. The render
 * functions later skip frames before that start, add the voice to the sum, and clear `active` when
 * it ends, which frees the slot. Phases, sample positions and filter states move on by one step
 * per sounding frame, so a bank must be rendered over consecutive spans with `now` advancing by n.
 * Bell and choir also need the sample buffers that load_layer_samples fills.
 */
#include "audio/layers.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "audio/frames.h"
#include "audio/samples.h"
#include "audio/voice.h"

namespace {

// The order must match `bell_notes` in LayerSamples (60, 62, 64, 65), since one index picks both
// the buffer and the note it is pitched from.
constexpr const char* kBellNames[4] = {"bell-C4", "bell-D4", "bell-E4", "bell-F4"};

// With the whole bank busy, slot 0 is taken over whatever its age, and its old note is cut off.
// Bell, choir and pluck choose this way; the other layers use choose_earliest_slot.
template <class Voice, std::size_t N>
std::size_t first_free_or_zero(const std::array<Voice, N>& bank) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (!bank[i].active) return i;
  }
  return 0;
}

// Truncation to u32 with 0 for negative or NaN and the largest value past the range.
std::uint32_t to_u32(float x) noexcept {
  // Written as a negated test so that NaN, which fails any comparison, lands here too and never
  // reaches the cast.
  if (!(x > 0.0f)) return 0;
  if (x >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

}  // namespace

void layer_voices_reset(LayerVoices& v) noexcept {
  for (auto& x : v.sub_bass) x = SubBassVoice{};
  for (auto& x : v.saw_lead) x = SawLeadVoice{};
  for (auto& x : v.bell) x = BellVoice{};
  for (auto& x : v.choir) x = ChoirVoice{};
  // Cleared field by field, so no temporary voice with its 1024-float line has to be built and
  // copied for each slot.
  for (auto& x : v.pluck) {
    x.line.fill(0.0f);
    x.period = 0;
    x.index = 0;
    x.start = 0;
    x.velocity = 0.0f;
    x.remaining = 0;
    x.active = false;
  }
  for (auto& x : v.crash) x = CrashVoice{};
}

// Stops at the first sample that fails and returns its name with the decoder's message; buffers
// decoded before it are dropped with `out`.
Result<LayerSamples> load_layer_samples(SampleLookup lookup) {
  LayerSamples out;
  for (int i = 0; i < 4; ++i) {
    Result<std::vector<float>> r = decode_ogg_mono(lookup(kBellNames[i]));
    if (!r) return Error{fmt::format("Failed to decode '{}': {}", kBellNames[i], r.error())};
    out.bells[i] = std::move(r).value();
  }
  Result<std::vector<float>> choir = decode_ogg_mono(lookup("choir-Cmaj"));
  if (!choir) return Error{fmt::format("Failed to decode 'choir-Cmaj': {}", choir.error())};
  out.choir = std::move(choir).value();
  return out;
}

// 440 Hz gives 69 and 880 Hz gives 81. The fraction is kept, so a detuned frequency stays detuned
// when a playback rate is worked out from the note.
float note_from_freq(float freq) noexcept {
  return 69.0f + 12.0f * std::log2(freq / 440.0f);
}

// Both times become absolute frames here: at 48000 Hz, a delay of 0.5 s and a duration of 0.25 s
// give start = now + 24000 and release_at = now + 36000. The phase step is in radians per frame.
// The level begins at 1, which is what the release decays from if the gate is zero frames long.
void subbass_note_on(LayerVoices& lv, float freq, float velocity, float duration_sec,
                     float delay_sec, std::uint64_t now, float sr) noexcept {
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  const std::uint64_t gate = secs_to_frames(duration_sec, sr);
  SubBassVoice& v = lv.sub_bass[choose_earliest_slot(lv.sub_bass)];
  v = SubBassVoice{start, start + gate, velocity, 0.0f, kTwoPi * freq / sr, 1.0f, true};
}

// Unlike the sub-bass, the phase here runs in cycles, so the step is freq / sr without the 2 pi. A
// reused slot gets a zeroed filter state and keeps nothing of its old note.
void saw_lead_note_on(LayerVoices& lv, float freq, float velocity, float duration_sec,
                      float delay_sec, std::uint64_t now, float sr) noexcept {
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  const std::uint64_t gate = secs_to_frames(duration_sec, sr);
  SawLeadVoice& v = lv.saw_lead[choose_earliest_slot(lv.saw_lead)];
  v = SawLeadVoice{start, start + gate, velocity, 0.0f, freq / sr, 1.0f, 0.0f, true};
}

// Picks the recorded bell nearest in pitch and plays it faster or slower to reach the note. `sr`
// serves the delay alone: rate 1 moves one sample entry per output frame.
void bell_note_on(LayerVoices& lv, const LayerSamples& samples, float freq, float velocity,
                  float delay_sec, std::uint64_t now, float sr) noexcept {
  const float note = note_from_freq(freq);
  unsigned k = 0;
  float best = std::fabs(samples.bell_notes[0] - note);
  for (unsigned i = 1; i < 4; ++i) {
    const float d = std::fabs(samples.bell_notes[i] - note);
    // Strictly less, so a tie keeps the lower bell: note 61 is 1 away from both 60 and 62 and
    // stays with 60, played at 2^(1/12), about 1.06.
    if (d < best) {
      best = d;
      k = i;
    }
  }
  const float rate = std::exp2((note - samples.bell_notes[k]) / 12.0f);
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  lv.bell[first_free_or_zero(lv.bell)] = BellVoice{k, start, velocity, 0.0f, rate, true};
}

void choir_note_on(LayerVoices& lv, float freq, float velocity, float delay_sec, std::uint64_t now,
                   float sr) noexcept {
  // The one choir sample is taken as note 60, so note 72 plays it at rate 2 and lasts half as
  // long.
  const float rate = std::exp2((note_from_freq(freq) - 60.0f) / 12.0f);
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  lv.choir[first_free_or_zero(lv.choir)] = ChoirVoice{start, velocity, 0.0f, rate, true};
}

// Fills a delay line one period long with noise; the render then loops over it, which gives the
// pitch. A reused slot has each of its fields set again here.
void pluck_note_on(LayerVoices& lv, float freq, float velocity, float delay_sec, std::uint64_t now,
                   float sr) noexcept {
  std::uint32_t period = to_u32(sr / freq);
  // The upper bound keeps the loop inside `line`, the lower one keeps it at 8 entries or more. At
  // 48000 Hz, 440 Hz gives 109 entries; a frequency of 0 gives an infinite quotient, which ends up
  // as 1024.
  period = period < 8 ? 8 : (period > kPluckLine ? kPluckLine : period);
  PluckVoice& v = lv.pluck[first_free_or_zero(lv.pluck)];
  v.active = true;
  v.velocity = velocity;
  v.period = period;
  v.index = 0;
  v.start = now + secs_to_frames(delay_sec, sr);
  // The line depends on the period alone, so equal notes start alike.
  std::uint32_t rng = (period * 0x9E3779B9u) ^ 0x12345678u;
  for (unsigned k = 0; k < period; ++k) v.line[k] = noise_next(rng);
  for (unsigned k = period; k < kPluckLine; ++k) v.line[k] = 0.0f;
  // Three seconds of sounding frames, 144000 at 48000 Hz. The count goes down only while the voice
  // sounds, so a delay does not shorten the note.
  v.remaining = to_u32(3.0f * sr);
}

void crash_on(LayerVoices& lv, const LayerSettings& s, float velocity, float delay_sec,
              std::uint64_t now, float sr) noexcept {
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  CrashVoice& v = lv.crash[choose_earliest_slot(lv.crash)];
  // The floor keeps the divisor below above zero when the decay is tiny, zero or negative.
  const float t = s.crash_decay > 0.1f ? s.crash_decay : 0.1f;
  v.active = true;
  v.velocity = velocity;
  v.start = start;
  // The seed comes from the start frame, so a crash at the same frame gives the same noise again.
  v.rng = static_cast<std::uint32_t>(start) * 0x12345678u + 0x9E3779B9u;
  v.level = 1.0f;
  // exp(-6.908) is about 0.001, so the level falls by 60 dB in t seconds. The factor is fixed
  // here: a later change of `crash_decay` does not reach a crash already started.
  v.decay_mul = std::exp(-6.908f / (sr * t));
  v.lp1 = 0.0f;
  v.lp2 = 0.0f;
}

namespace {

// The first frame of a span of n from `now` at which a voice starting at `start` sounds; n if none.
std::size_t first_sounding(std::uint64_t start, std::uint64_t now, std::size_t n) noexcept {
  // Tested first because the subtraction below is unsigned and would wrap. With now = 1000 and
  // start = 1100, a span of 256 begins at 100, while a span of 64 gives 64 and the voice's loop
  // does not run.
  if (start <= now) return 0;
  return start - now < n ? static_cast<std::size_t>(start - now) : n;
}

// The banks below add their voices one by one over the span into `out`, each frame's sum
// built in the voices' order as a frame-by-frame render would, then apply the gain.
void span_clear(float* out, std::size_t n) noexcept {
  for (std::size_t j = 0; j < n; ++j) out[j] = 0.0f;
}

// A bank with no voice taken gives zeros: the gain times a zero sum. Most layers are off most of
// the time, and their frames need no other work.
template <class Voice, std::size_t N>
bool bank_idle(const std::array<Voice, N>& bank, float* out, std::size_t n) noexcept {
  // A voice still waiting for its start counts as taken. On true, `out` is already filled and the
  // caller can return at once.
  for (const Voice& v : bank) {
    if (v.active) return false;
  }
  span_clear(out, n);
  return true;
}

}  // namespace

void subbass_bank_render_span(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                              std::size_t n, float sr, float* out) noexcept {
  if (bank_idle(lv.sub_bass, out, n)) return;
  // An attack of 0 becomes 0.000001 s, which at 48000 Hz truncates to 0 frames. Then k >=
  // attack_frames holds from the first frame, and the division by attack_frames is not reached.
  const std::uint64_t attack_frames = secs_to_frames(std::fmax(s.subbass_attack, 0.000001f), sr);
  // Clamped for the division alone. The end test uses the plain release, so a release of 0 ends
  // the voice on its first release frame.
  const float release_div = std::fmax(s.subbass_release, 0.000001f);
  const float release = s.subbass_release;
  span_clear(out, n);
  for (SubBassVoice& v : lv.sub_bass) {
    if (!v.active) continue;
    // The voice's state in locals: `out` might alias it, which would keep it in memory.
    const std::uint64_t start = v.start, release_at = v.release_at;
    const float velocity = v.velocity, phase_inc = v.phase_inc;
    float phase = v.phase, level = v.level;
    for (std::size_t j = first_sounding(start, now, n); j < n; ++j) {
      const std::uint64_t g = now + j;
      float env;
      if (g < release_at) {
        const std::uint64_t k = g - start;
        // Kept so the release starts from the level reached. With a 240-frame attack and a
        // 120-frame gate, the last level is 119/240, about 0.5, and the release fades from there
        // instead of jumping to 1.
        level =
            k >= attack_frames ? 1.0f : static_cast<float>(k) / static_cast<float>(attack_frames);
        env = level;
      } else {
        const float tr = static_cast<float>(g - release_at) / sr;
        // By now the release has fallen to about 0.001 of its starting level, so the cut is small.
        // The slot is free again from this frame.
        if (tr >= release) {
          v.active = false;
          break;
        }
        env = level * std::exp(-6.908f * tr / release_div);
      }
      const float y = std::sin(phase) * velocity * env;
      phase += phase_inc;
      // One subtraction is enough while the step is less than a full turn, that is, while freq is
      // below sr.
      if (phase >= kTwoPi) phase -= kTwoPi;
      out[j] += y;
    }
    v.phase = phase;
    v.level = level;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = s.subbass_gain * out[j];
}

void saw_lead_bank_render_span(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                               std::size_t n, float sr, float* out) noexcept {
  if (bank_idle(lv.saw_lead, out, n)) return;
  const float fc = std::fmax(s.saw_lead_cutoff, 20.0f);
  const float a = one_pole_coeff(fc, sr);
  const float attack = std::fmax(s.saw_lead_attack, 0.000001f);
  const float decay = std::fmax(s.saw_lead_decay, 0.000001f);
  const float release_div = std::fmax(s.saw_lead_release, 0.000001f);
  const float sustain = s.saw_lead_sustain;
  const float release = s.saw_lead_release;
  span_clear(out, n);
  for (SawLeadVoice& v : lv.saw_lead) {
    if (!v.active) continue;
    const std::uint64_t start = v.start, release_at = v.release_at;
    const float velocity = v.velocity, phase_inc = v.phase_inc;
    float phase = v.phase, level = v.level, lp_state = v.lp_state;
    for (std::size_t j = first_sounding(start, now, n); j < n; ++j) {
      const std::uint64_t g = now + j;
      float env;
      if (g >= release_at) {
        const float tr = static_cast<float>(g - release_at) / sr;
        if (tr >= release) {
          v.active = false;
          break;
        }
        env = level * std::exp(-6.908f * tr / release_div);
      } else {
        const float t = static_cast<float>(g - start) / sr;
        // Linear attack, then linear decay to the sustain level. With the defaults, t = 0.07 s is
        // halfway through the decay: 1 + (0.7 - 1) * 0.05 / 0.1 = 0.85.
        if (attack > t)
          env = t / attack;
        else if (attack + decay > t)
          env = 1.0f + (sustain - 1.0f) * (t - attack) / decay;
        else
          env = sustain;
        // Remembered on each gate frame, so a note released during attack or decay fades from
        // where it was.
        level = env;
      }
      const float saw = polyblep_saw(phase, phase_inc);
      // The filter runs on the raw saw and the envelope is applied after it, so the filter state
      // does not depend on the note's loudness.
      lp_state += a * (saw - lp_state);
      const float y = env * lp_state * velocity;
      phase += phase_inc;
      if (phase >= 1.0f) phase -= 1.0f;
      out[j] += y;
    }
    v.phase = phase;
    v.level = level;
    v.lp_state = lp_state;
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = s.saw_lead_gain * out[j];
}

namespace {

// One bell or choir voice over frames first .. n - 1, added to `out`.
template <class Voice>
void sample_voice_span(Voice& v, const std::vector<float>& s, std::size_t first, std::size_t n,
                       float* out) noexcept {
  // A voice that starts after this span is left as it is, still active and waiting.
  if (first >= n) return;
  const std::size_t len = s.size();
  // Must come before len - 1, which would wrap to a huge value for an empty sample.
  if (len == 0) {
    v.active = false;
    return;
  }
  // Stopping at the last entry keeps d[i + 1] in the buffer, for lengths a float holds exactly. A
  // one-entry sample gives 0 here and ends at once.
  const float end = static_cast<float>(len - 1);
  const float* d = s.data();
  const float rate = v.rate, velocity = v.velocity;
  float position = v.position;
  for (std::size_t j = first; j < n; ++j) {
    // The frame a voice ends on adds nothing: a sum that starts at +0 is unchanged by +0.
    if (position >= end) {
      v.active = false;
      break;
    }
    const std::size_t i = static_cast<std::size_t>(position);
    const float t = position - static_cast<float>(i);
    // Linear interpolation: position 2.25 gives 0.75 * d[2] + 0.25 * d[3].
    const float val = (1.0f - t) * d[i] + t * d[i + 1];
    position = position + rate;
    out[j] = out[j] + val * velocity;
  }
  v.position = position;
}

}  // namespace

void bell_bank_render_span(LayerVoices& lv, const LayerSamples& samples, const LayerSettings& s,
                           std::uint64_t now, std::size_t n, float* out) noexcept {
  if (bank_idle(lv.bell, out, n)) return;
  span_clear(out, n);
  for (BellVoice& v : lv.bell) {
    if (!v.active) continue;
    // `sample_index` was set to 0..3 by bell_note_on, so it stays within the four buffers.
    sample_voice_span(v, samples.bells[v.sample_index], first_sounding(v.start, now, n), n, out);
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = out[j] * s.bell_gain;
}

void choir_bank_render_span(LayerVoices& lv, const LayerSamples& samples, const LayerSettings& s,
                            std::uint64_t now, std::size_t n, float* out) noexcept {
  if (bank_idle(lv.choir, out, n)) return;
  span_clear(out, n);
  for (ChoirVoice& v : lv.choir) {
    if (!v.active) continue;
    sample_voice_span(v, samples.choir, first_sounding(v.start, now, n), n, out);
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = out[j] * s.choir_gain;
}

void pluck_bank_render_span(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                            std::size_t n, float* out) noexcept {
  if (bank_idle(lv.pluck, out, n)) return;
  span_clear(out, n);
  for (PluckVoice& v : lv.pluck) {
    if (!v.active) continue;
    const float damping = s.pluck_damping;
    for (std::size_t j = first_sounding(v.start, now, n); j < n; ++j) {
      if (v.remaining == 0) {
        v.active = false;
        break;
      }
      v.remaining -= 1;
      const unsigned i = v.index;
      const unsigned k = i + 1 >= v.period ? 0 : i + 1;
      const float y = v.line[i];
      // The entry just read is replaced by the damped average of itself and its neighbour: 0.4 and
      // 0.2 become 0.2994 at damping 0.998. Each lap smooths the noise further, so the tone loses
      // its highs first and then fades. `y` must be read before this write.
      v.line[i] = (v.line[k] + v.line[i]) * 0.5f * damping;
      v.index = k;
      out[j] += y * v.velocity;
    }
  }
  for (std::size_t j = 0; j < n; ++j) out[j] = out[j] * s.pluck_gain;
}

void crash_bank_render_span(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                            std::size_t n, float* out) noexcept {
  if (bank_idle(lv.crash, out, n)) return;
  // Frame by frame with the voices inside: each voice's filters are a long serial chain, and
  // the voices side by side overlap theirs.
  const float gain = s.crash_gain;
  for (std::size_t j = 0; j < n; ++j) {
    float sum = 0.0f;
    for (CrashVoice& v : lv.crash) {
      // A waiting voice draws no noise, so its sound does not depend on how long it waited or how
      // the spans were cut.
      if (!v.active || now + j < v.start) continue;
      const float x = noise_next(v.rng);
      // lp1 follows the slow part of the noise. Taking it away leaves the highs, and lp2 smooths
      // those, so a band remains.
      v.lp1 = v.lp1 + 0.25f * (x - v.lp1);
      v.lp2 = v.lp2 + 0.63f * ((x - v.lp1) - v.lp2);
      const float y = v.lp2 * v.level * v.velocity;
      v.level = v.level * v.decay_mul;
      // 0.00001 is 100 dB down, reached after about 1.67 times the decay time: some 4.2 s at the
      // default 2.5 s. The current frame is still added to the sum.
      if (v.level < 0.00001f) v.active = false;
      sum += y;
    }
    out[j] = sum * gain;
  }
}

float subbass_bank_render(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                          float sr) noexcept {
  // Needs no initial value: a span of 1 writes out[0] whether the bank is idle or not. The same
  // holds for the wrappers below.
  float out;
  subbass_bank_render_span(lv, s, now, 1, sr, &out);
  return out;
}

float saw_lead_bank_render(LayerVoices& lv, const LayerSettings& s, std::uint64_t now,
                           float sr) noexcept {
  float out;
  saw_lead_bank_render_span(lv, s, now, 1, sr, &out);
  return out;
}

float bell_bank_render(LayerVoices& lv, const LayerSamples& samples, const LayerSettings& s,
                       std::uint64_t now) noexcept {
  float out;
  bell_bank_render_span(lv, samples, s, now, 1, &out);
  return out;
}

float choir_bank_render(LayerVoices& lv, const LayerSamples& samples, const LayerSettings& s,
                        std::uint64_t now) noexcept {
  float out;
  choir_bank_render_span(lv, samples, s, now, 1, &out);
  return out;
}

float pluck_bank_render(LayerVoices& lv, const LayerSettings& s, std::uint64_t now) noexcept {
  float out;
  pluck_bank_render_span(lv, s, now, 1, &out);
  return out;
}

float crash_bank_render(LayerVoices& lv, const LayerSettings& s, std::uint64_t now) noexcept {
  float out;
  crash_bank_render_span(lv, s, now, 1, &out);
  return out;
}
