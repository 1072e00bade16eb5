// Effects stage. All arithmetic is single precision; every read index is folded into its line
// before use, so processing has no failure path.
#include "audio/effects.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/vecmath.h"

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

float clamp(float v, float lo, float hi) noexcept {
  return std::min(hi, std::max(lo, v));
}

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

// Runs `body(slots, from, len)` over the n frames of a block in the line's contiguous runs: a
// run never wraps, so each slot in it is read and rewritten once and the frames of a run are
// independent of each other; what a run leaves is what the frames after it read.
template <class Body>
inline void line_runs(std::vector<float>& line, std::size_t& index, std::size_t n,
                      Body body) noexcept {
  for (std::size_t done = 0; done < n;) {
    const std::size_t len = std::min(n - done, line.size() - index);
    body(line.data() + index, done, len);
    index += len;
    if (index >= line.size()) index = 0;
    done += len;
  }
}

// Comb run: sum[i] += the line's sample, which the line replaces by c[i] + feedback x it.
void comb_run(float* __restrict slots, const float* __restrict c, float* __restrict sum,
              float feedback, std::size_t len) noexcept {
  std::size_t j = 0;
  const F32x4 fb = {feedback, feedback, feedback, feedback};
  for (; j + 4 <= len; j += 4) {
    const F32x4 o = vec4_load(slots + j);
    vec4_store(slots + j, vec4_load(c + j) + fb * o);
    vec4_store(sum + j, vec4_load(sum + j) + o);
  }
  for (; j < len; ++j) {
    const float o = slots[j];
    slots[j] = c[j] + feedback * o;
    sum[j] += o;
  }
}

// Allpass run, in place on a.
void allpass_run(float* __restrict slots, float* __restrict a, std::size_t len) noexcept {
  std::size_t j = 0;
  const F32x4 half = {0.5f, 0.5f, 0.5f, 0.5f};
  for (; j + 4 <= len; j += 4) {
    const F32x4 b = vec4_load(slots + j);
    const F32x4 x = vec4_load(a + j);
    vec4_store(slots + j, x + half * b);
    vec4_store(a + j, b - x);
  }
  for (; j < len; ++j) {
    const float b = slots[j];
    slots[j] = a[j] + 0.5f * b;
    a[j] = b - a[j];
  }
}

// Echo run: e[i] = wet x the line's sample, which the line replaces by c[i] + feedback x it.
void echo_run(float* __restrict slots, const float* __restrict c, float* __restrict e,
              float feedback, float wet, std::size_t len) noexcept {
  std::size_t j = 0;
  const F32x4 fb = {feedback, feedback, feedback, feedback};
  const F32x4 w = {wet, wet, wet, wet};
  for (; j + 4 <= len; j += 4) {
    const F32x4 d = vec4_load(slots + j);
    vec4_store(slots + j, vec4_load(c + j) + fb * d);
    vec4_store(e + j, w * d);
  }
  for (; j < len; ++j) {
    const float d = slots[j];
    slots[j] = c[j] + feedback * d;
    e[j] = wet * d;
  }
}

constexpr std::size_t kBlockChunk = 256;

// x[i] = x[i] * k for i < n.
void scale(float* x, float k, std::size_t n) noexcept {
  const F32x4 k4 = {k, k, k, k};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) vec4_store(x + i, vec4_load(x + i) * k4);
  for (; i < n; ++i) x[i] = x[i] * k;
}

// Frames the chorus may take at once. A frame reads the two slots about its delay d behind its
// own write, d between base - depth and base + depth samples; a later frame of the chunk writes
// k slots ahead, which is line - k behind. While the chunk is shorter than line - (base + depth)
// no frame's read slot is written by a later frame, so the chunk's samples can all go in first.
std::size_t chorus_chunk(const ChorusLine& ch) noexcept {
  const float depth = ch.depth_s * ch.sample_rate;
  const float nearest = ch.base_delay - depth;
  const float room = static_cast<float>(ch.line.size()) - (ch.base_delay + depth) - 2.0f;
  if (!(nearest >= 2.0f) || !(room >= 1.0f)) return 1;
  return room >= static_cast<float>(kBlockChunk) ? kBlockChunk : static_cast<std::size_t>(room);
}

// `chorus_process` over n <= kBlockChunk frames.
void chorus_block(ChorusLine& ch, const float* dry, float* out, std::size_t n) noexcept {
  const std::size_t size = ch.line.size();
  const float len = static_cast<float>(size);
  const float step = ch.rate_hz / ch.sample_rate;
  const float depth = ch.depth_s * ch.sample_rate;
  const float m = std::min(1.0f, ch.wet);
  const std::size_t chunk = chorus_chunk(ch);
  float s[kBlockChunk];
  for (std::size_t done = 0; done < n; done += chunk) {
    const std::size_t cn = std::min(chunk, n - done);
    const float* in = dry + done;
    std::size_t index = ch.index;
    line_runs(ch.line, ch.index, cn, [&](float* slots, std::size_t from, std::size_t l) {
      std::memcpy(slots, in + from, l * sizeof(float));
    });
    for (std::size_t i = 0; i < cn; ++i) {
      s[i] = kTwoPi * ch.phase;
      ch.phase += step;
      if (ch.phase >= 1.0f) ch.phase -= 1.0f;
    }
    for (std::size_t i = 0; i < cn; ++i) s[i] = std::sin(s[i]);
    const float* line = ch.line.data();
    for (std::size_t i = 0; i < cn; ++i) {
      float pos = static_cast<float>(index) - (ch.base_delay + depth * s[i]);
      while (pos < 0.0f) pos += len;
      while (pos >= len) pos -= len;
      const std::size_t i0 = static_cast<std::size_t>(pos);
      const std::size_t i1 = i0 + 1 == size ? 0 : i0 + 1;
      const float f = pos - static_cast<float>(i0);
      out[done + i] = in[i] * (1.0f - m) + m * ((1.0f - f) * line[i0] + f * line[i1]);
      advance(index, size);
    }
  }
}

// Up to kBlockChunk frames; `out` may be `dry`.
void effects_chunk(EffectsState& fx, const float* dry, float* out, std::size_t n) noexcept {
  float c[kBlockChunk], r[kBlockChunk], e[kBlockChunk];
  if (fx.chorus.wet > 0.0f) {
    chorus_block(fx.chorus, dry, c, n);
  } else {
    std::memcpy(c, dry, n * sizeof(float));
  }
  if (fx.reverb_wet > 0.0f) {
    std::memset(r, 0, n * sizeof(float));
    for (ReverbComb& comb : fx.combs) {
      const float feedback = comb.feedback;
      line_runs(comb.line, comb.index, n, [&](float* slots, std::size_t from, std::size_t len) {
        comb_run(slots, c + from, r + from, feedback, len);
      });
    }
    scale(r, 0.25f, n);
    for (ReverbAllpass& ap : fx.allpasses) {
      line_runs(ap.line, ap.index, n, [&](float* slots, std::size_t from, std::size_t len) {
        allpass_run(slots, r + from, len);
      });
    }
    const float wet = fx.reverb_wet;
    scale(r, wet, n);
  } else {
    std::memset(r, 0, n * sizeof(float));
  }
  if (fx.echo.wet > 0.0f) {
    const float feedback = std::min(fx.echo.feedback, 0.95f), wet = fx.echo.wet;
    line_runs(fx.echo.line, fx.echo.index, n, [&](float* slots, std::size_t from, std::size_t len) {
      echo_run(slots, c + from, e + from, feedback, wet, len);
    });
  } else {
    std::memset(e, 0, n * sizeof(float));
  }
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) vec4_store(out + i, (vec4_load(c + i) + vec4_load(r + i)) + vec4_load(e + i));
  for (; i < n; ++i) out[i] = (c[i] + r[i]) + e[i];
}

}  // namespace

void effects_process_block(EffectsState& fx, const float* dry, float* out, std::size_t n) noexcept {
  for (std::size_t done = 0; done < n; done += kBlockChunk) {
    const std::size_t len = std::min(kBlockChunk, n - done);
    effects_chunk(fx, dry + done, out + done, len);
  }
}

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
