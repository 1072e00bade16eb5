// Effects stage. All arithmetic is single precision; every read index is folded into its line
// before use, so processing has no failure path.
#include "audio/effects.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kCombSeconds[4] = {0.0297f, 0.0371f, 0.0411f, 0.0437f};
constexpr float kAllpassSeconds[2] = {0.005f, 0.0017f};
constexpr float kEchoSeconds = 0.375f;

// Float to unsigned count by truncation: negative or NaN gives 0, too large the largest value.
std::size_t saturating_count(float v) noexcept {
  if (!(v > 0.0f)) return 0;
  if (v >= static_cast<float>(std::numeric_limits<std::size_t>::max()))
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(v);
}

float clamp(float v, float lo, float hi) noexcept { return std::min(hi, std::max(lo, v)); }

inline void advance(std::size_t& index, std::size_t length) noexcept {
  if (++index >= length) index = 0;
}

float chorus_process(ChorusLine& ch, float dry) noexcept {
  const std::size_t n = ch.line.size();
  ch.line[ch.index] = dry;
  const float s = std::sin(kTwoPi * ch.phase);
  ch.phase += ch.rate_hz / ch.sample_rate;
  if (ch.phase >= 1.0f) ch.phase -= 1.0f;
  const float len = static_cast<float>(n);
  float pos = static_cast<float>(ch.index) - (ch.base_delay + ch.depth_s * ch.sample_rate * s);
  while (pos < 0.0f) pos += len;
  while (pos >= len) pos -= len;
  const std::size_t i0 = static_cast<std::size_t>(pos);
  const std::size_t i1 = i0 + 1 == n ? 0 : i0 + 1;
  const float f = pos - static_cast<float>(i0);
  advance(ch.index, n);
  const float m = std::min(1.0f, ch.wet);
  return dry * (1.0f - m) + m * ((1.0f - f) * ch.line[i0] + f * ch.line[i1]);
}

float reverb_process(EffectsState& fx, float c) noexcept {
  float sum = 0.0f;
  for (ReverbComb& comb : fx.combs) {
    const float o = comb.line[comb.index];
    comb.line[comb.index] = c + comb.feedback * o;
    advance(comb.index, comb.line.size());
    sum += o;
  }
  float a = sum * 0.25f;
  for (ReverbAllpass& ap : fx.allpasses) {
    const float b = ap.line[ap.index];
    ap.line[ap.index] = a + 0.5f * b;
    advance(ap.index, ap.line.size());
    a = b - a;
  }
  return fx.reverb_wet * a;
}

float echo_process(EchoLine& echo, float c) noexcept {
  const float d = echo.line[echo.index];
  echo.line[echo.index] = c + std::min(echo.feedback, 0.95f) * d;
  advance(echo.index, echo.line.size());
  return echo.wet * d;
}

}  // namespace

std::size_t effects_line_length(float seconds, float sample_rate) noexcept {
  return std::max<std::size_t>(1, saturating_count(seconds * sample_rate));
}

EffectsState effects_new(float sample_rate) {
  EffectsState fx;
  for (int k = 0; k < 4; ++k)
    fx.combs[k].line.assign(effects_line_length(kCombSeconds[k], sample_rate), 0.0f);
  for (int k = 0; k < 2; ++k)
    fx.allpasses[k].line.assign(effects_line_length(kAllpassSeconds[k], sample_rate), 0.0f);
  fx.echo.line.assign(effects_line_length(kEchoSeconds, sample_rate), 0.0f);
  fx.chorus.line.assign(std::max<std::size_t>(64, saturating_count(0.05f * sample_rate)), 0.0f);
  fx.chorus.sample_rate = sample_rate;
  fx.chorus.base_delay = 0.012f * sample_rate;
  return fx;
}

void effects_set(EffectsState& fx, const EffectsSettings& s) noexcept {
  fx.reverb_wet = clamp(s.reverb_wet, 0.0f, 1.0f);
  const float decay = clamp(s.reverb_decay, 0.0f, 0.95f);
  for (ReverbComb& comb : fx.combs) comb.feedback = decay;
  fx.echo.wet = clamp(s.delay_wet, 0.0f, 1.0f);
  fx.echo.feedback = clamp(s.delay_feedback, 0.0f, 0.95f);
  fx.chorus.wet = clamp(s.chorus_wet, 0.0f, 1.0f);
  fx.chorus.rate_hz = clamp(s.chorus_rate, 0.05f, 10.0f);
  fx.chorus.depth_s = clamp(s.chorus_depth_ms / 1000.0f, 0.0f, 0.005f);
}

EffectsOut effects_process(EffectsState& fx, float dry) noexcept {
  EffectsOut out;
  out.c = fx.chorus.wet > 0.0f ? chorus_process(fx.chorus, dry) : dry;
  if (fx.reverb_wet > 0.0f) out.r = reverb_process(fx, out.c);
  if (fx.echo.wet > 0.0f) out.e = echo_process(fx.echo, out.c);
  return out;
}
