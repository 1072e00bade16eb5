// The lane code of the synth banks: eight voices side by side in one vector, frame after frame.
// Included twice by voice_render.h, once for plain x86-64 and once for AVX2, each time inside
// a namespace of its own and with QS_LANES_WIDE saying which: so it has no include guard and
// includes nothing itself. Each lane does exactly the single-precision arithmetic of one voice
// (no fused operations); the approximations are exp, exp2 and sin (vecmath.h) and the
// oscillators' multiplications for divisions (osc_lanes).

#if QS_LANES_WIDE
// With AVX, eight lanes compare in one instruction.
[[gnu::always_inline]] inline I32x8 lanes_lt(F32x8 a, F32x8 b) noexcept {
  return a < b;
}
[[gnu::always_inline]] inline I32x8 lanes_le(F32x8 a, F32x8 b) noexcept {
  return a <= b;
}
[[gnu::always_inline]] inline I32x8 lanes_ne(F32x8 a, F32x8 b) noexcept {
  return a != b;
}
[[gnu::always_inline]] inline I32x8 lanes_ilt(I32x8 a, I32x8 b) noexcept {
  return a < b;
}
[[gnu::always_inline]] inline bool lanes_any(I32x8 m) noexcept {
  return !_mm256_testz_si256(reinterpret_cast<__m256i>(m), reinterpret_cast<__m256i>(m));
}
#else
// Comparisons go half by half: GCC compares 8-lane vectors one lane at a time on a target
// without AVX, but 4-lane halves with single SSE instructions.
#define QS_LANES_COMPARE(name, T, H, op)                            \
  [[gnu::always_inline]] inline I32x8 name(T a, T b) noexcept {     \
    const H a0 = __builtin_shufflevector(a, a, 0, 1, 2, 3);         \
    const H a1 = __builtin_shufflevector(a, a, 4, 5, 6, 7);         \
    const H b0 = __builtin_shufflevector(b, b, 0, 1, 2, 3);         \
    const H b1 = __builtin_shufflevector(b, b, 4, 5, 6, 7);         \
    const I32x4 r0 = a0 op b0;                                      \
    const I32x4 r1 = a1 op b1;                                      \
    return __builtin_shufflevector(r0, r1, 0, 1, 2, 3, 4, 5, 6, 7); \
  }
QS_LANES_COMPARE(lanes_lt, F32x8, F32x4, <)
QS_LANES_COMPARE(lanes_le, F32x8, F32x4, <=)
QS_LANES_COMPARE(lanes_ne, F32x8, F32x4, !=)
QS_LANES_COMPARE(lanes_ilt, I32x8, I32x4, <)
#undef QS_LANES_COMPARE
[[gnu::always_inline]] inline bool lanes_any(I32x8 m) noexcept {
  const I32x4 o =
      __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
  std::uint64_t w[2];
  std::memcpy(w, &o, sizeof w);
  return (w[0] | w[1]) != 0;
}
#endif

[[gnu::always_inline]] inline F32x8 lanes_fill(float v) noexcept {
  return F32x8{} + v;
}
// Lanes of a where m is set, of b elsewhere.
[[gnu::always_inline]] inline F32x8 lanes_select(I32x8 m, F32x8 a, F32x8 b) noexcept {
  return reinterpret_cast<F32x8>((m & reinterpret_cast<I32x8>(a)) |
                                 (~m & reinterpret_cast<I32x8>(b)));
}
[[gnu::always_inline]] inline F32x8 lanes_exp(F32x8 x) noexcept {
  F32x8 r;
  vec_exp(x, r);
  return r;
}
[[gnu::always_inline]] inline F32x8 lanes_exp2(F32x8 x) noexcept {
  F32x8 r;
  vec_exp2(x, r);
  return r;
}
[[gnu::always_inline]] inline F32x8 lanes_sin(F32x8 x) noexcept {
  F32x8 r;
  vec_sin(x, r);
  return r;
}
[[gnu::always_inline]] inline I32x8 lanes_splat(std::int32_t v) noexcept {
  return I32x8{} + v;
}
[[gnu::always_inline]] inline F32x8 lanes_abs(F32x8 x) noexcept {
  return reinterpret_cast<F32x8>(reinterpret_cast<I32x8>(x) & 0x7FFFFFFF);
}

// Frame counts below this convert through 32-bit lanes; notes are at most minutes long, and
// longer counts convert one by one.
inline constexpr std::int64_t kNarrowLimit = 0x3FFFFFFF;

// 1/2pi, for cycles from radians without a division: within 2 ulp of phase / 2pi.
inline constexpr float kInvTwoPi = 1.0f / kTwoPi;

// What a saw needs of its increment, per lane, worked out once per span: delta = phase_inc /
// 2pi, its reciprocal, and the edges of the stretches next to the wrap where the correction
// applies, widened by more than the product's error so that no lane near the wrap is missed.
struct OscStep {
  F32x8 delta, inv_delta, near_low, near_high;
};
[[gnu::always_inline]] inline OscStep osc_step(F32x8 inc) noexcept {
  const F32x8 delta = inc / kTwoPi;
  return {delta, 1.0f / delta, delta + 1e-6f, (1.0f - delta) - 1e-6f};
}

// One oscillator's value for each lane at its phase (radians). Multiplications stand for the
// formulas' divisions, which would cost the frame loop most of its time; each value stays
// within 1e-6 of the divided one.
template <OscCode kCode>
[[gnu::always_inline]] inline F32x8 osc_wave(F32x8 phase, const OscStep& step) noexcept {
  if constexpr (kCode == OscCode::Triangle) {
    return lanes_abs(phase * kInvTwoPi - 0.5f) * 4.0f - 1.0f;
  } else if constexpr (kCode == OscCode::Sine) {
    return lanes_sin(phase);
  } else if constexpr (kCode == OscCode::Square) {
    return lanes_select(lanes_lt(phase, lanes_fill(3.14159265f)), lanes_fill(1.0f),
                        lanes_fill(-1.0f));
  } else {
    // PolyBLEP saw. Next to the wrap the correction scales tau's error by 1/delta, so there
    // tau is the quotient itself; the lanes there are few.
    F32x8 tau = phase * kInvTwoPi;
    const I32x8 near = lanes_lt(tau, step.near_low) | lanes_lt(step.near_high, tau);
    F32x8 c = {};
    if (lanes_any(near)) {
      tau = lanes_select(near, phase / kTwoPi, tau);
      const I32x8 after = lanes_lt(tau, step.delta);
      const I32x8 before = lanes_lt(1.0f - step.delta, tau);
      const F32x8 xb = (tau - 1.0f) * step.inv_delta;
      const F32x8 xa = tau * step.inv_delta;
      c = lanes_select(before, xb * xb + 2.0f * xb + 1.0f, c);
      c = lanes_select(after, 2.0f * xa - xa * xa - 1.0f, c);
    }
    return (2.0f * tau - 1.0f) - c;
  }
}

// Runs f.template operator()<code>(): the frame loops are built once per waveform, so that the
// waveform is not chosen again on every frame.
template <class F>
[[gnu::always_inline]] inline void with_osc(OscCode code, F&& f) noexcept {
  switch (code) {
    case OscCode::Triangle:
      f.template operator()<OscCode::Triangle>();
      break;
    case OscCode::Sine:
      f.template operator()<OscCode::Sine>();
      break;
    case OscCode::Square:
      f.template operator()<OscCode::Square>();
      break;
    default:
      f.template operator()<OscCode::Saw>();
      break;
  }
}

// osc_wave for a waveform known only at run time.
[[gnu::always_inline]] inline F32x8 osc_lanes(OscCode code, F32x8 phase,
                                              const OscStep& step) noexcept {
  F32x8 out;
  with_osc(code, [&]<OscCode kCode>() { out = osc_wave<kCode>(phase, step); });
  return out;
}

[[gnu::always_inline]] inline F32x8 phase_next(F32x8 phase, F32x8 inc) noexcept {
  const F32x8 p = phase + inc;
  return lanes_select(lanes_le(lanes_fill(kTwoPi), p), p - kTwoPi, p);
}
[[gnu::always_inline]] inline F32x8 phase_advance(F32x8 phase, F32x8 inc, I32x8 on) noexcept {
  return lanes_select(on, phase_next(phase, inc), phase);
}

// Attack, decay and sustain while the gate is open; t in seconds from the note's start.
[[gnu::always_inline]] inline F32x8 env_gate_lanes(const EnvTimes& e, F32x8 t) noexcept {
  const I32x8 in_attack = lanes_lt(t, lanes_fill(e.attack));
  const F32x8 dt = t - e.attack;
  const I32x8 in_decay = lanes_lt(dt, lanes_fill(e.decay));
  F32x8 r = lanes_fill(e.sustain);
  if (lanes_any(in_decay & ~in_attack))
    r = lanes_select(in_decay, 1.0f + (e.sustain - 1.0f) * dt / e.decay_div, r);
  if (lanes_any(in_attack)) r = lanes_select(in_attack, t / e.attack_div, r);
  return r;
}

// static_cast<float>(d0 + k) for k = 0..7: eight consecutive frame counts.
[[gnu::always_inline]] inline F32x8 frame_run(std::uint64_t d0) noexcept {
  if (d0 < static_cast<std::uint64_t>(kNarrowLimit)) {
    const I32x8 k = {0, 1, 2, 3, 4, 5, 6, 7};
    return __builtin_convertvector(k + static_cast<std::int32_t>(d0), F32x8);
  }
  F32x8 r;
  for (std::size_t k = 0; k < kLanes; ++k) r[k] = static_cast<float>(d0 + k);
  return r;
}

// Per-voice values of a span, one row per lane; rows reach whole lanes past the span.
inline constexpr std::size_t kRowLength = kMaxSpan + kLanes;
using LaneRows = float[kLanes][kRowLength];

// Eight vectors of eight, rows to columns: out[k][l] = in[l][k].
[[gnu::always_inline]] inline void lanes_transpose(const F32x8* in, F32x8* out) noexcept {
  F32x8 t[8], u[8];
  for (int p = 0; p < 8; p += 2) {
    t[p] = __builtin_shufflevector(in[p], in[p + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    t[p + 1] = __builtin_shufflevector(in[p], in[p + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  for (int p = 0; p < 8; p += 4) {
    u[p] = __builtin_shufflevector(t[p], t[p + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    u[p + 1] = __builtin_shufflevector(t[p], t[p + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    u[p + 2] = __builtin_shufflevector(t[p + 1], t[p + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    u[p + 3] = __builtin_shufflevector(t[p + 1], t[p + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (int k = 0; k < 4; ++k) {
    out[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The first n frames of every row as columns: cols[i] holds frame i of the eight rows, one lane
// each, for the frame loop to read in one load. Columns up to the next multiple of eight are
// written; the rows' frames past n are cleared first.
[[gnu::always_inline]] inline void rows_to_columns(LaneRows& r, std::size_t n,
                                                   F32x8* cols) noexcept {
  const std::size_t whole = (n + kLanes - 1) / kLanes * kLanes;
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t i = n; i < whole; ++i) r[l][i] = 0.0f;
  }
  for (std::size_t i = 0; i < whole; i += kLanes) {
    F32x8 rows[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) vec_load(r[l] + i, rows[l]);
    lanes_transpose(rows, cols + i);
  }
}

// One voice's envelope over its sounding frames from .. to - 1 of the n-frame span starting at
// `now`, eight frames at a time, 0 on the span's other frames: the gate's shape, then a release
// from the level the shape had on the first released frame (taken once: `taken`), 60 dB down at
// the release time. Envelopes are pure functions of the frame, so a voice's frames can be
// computed side by side while its oscillators and filter run frame by frame.
// Returns how many frames from `from` on hold the sustain level: a gate that is past its decay
// on its first frame stays there (time only grows), so it needs no time per frame.
[[gnu::always_inline]] inline std::size_t env_run(const EnvTimes& e, std::uint64_t start,
                                                  std::uint64_t release_at, float& level,
                                                  bool& taken, std::uint64_t now, std::size_t from,
                                                  std::size_t to, std::size_t n, float sr,
                                                  float* out) noexcept {
  const std::uint64_t g0 = now + from;
  const std::size_t count = to - from;
  std::size_t r = count;  // first released frame, from `from`
  if (release_at <= g0) {
    r = 0;
  } else if (release_at - g0 < count) {
    r = static_cast<std::size_t>(release_at - g0);
  }
  float* o = out + from;
  std::size_t held = 0;
  if (r > 0) {
    const float t = static_cast<float>(g0 - start) / sr;
    if (!(t < e.attack) && !(t - e.attack < e.decay)) held = r;
  }
  for (std::size_t i = 0; i < held; ++i) o[i] = e.sustain;
  for (std::size_t i = held; i < r; i += kLanes)
    vec_store(env_gate_lanes(e, frame_run(g0 - start + i) / sr), o + i);
  if (r < count) {
    if (!taken) {
      const float t = static_cast<float>(g0 + r - start);
      level = env_gate_lanes(e, lanes_fill(t) / sr)[0];
      taken = true;
    }
    for (std::size_t i = r; i < count; i += kLanes) {
      const F32x8 tr = frame_run(g0 + i - release_at) / sr;
      const I32x8 open = lanes_lt(tr, lanes_fill(e.release));
      F32x8 v = {};
      if (lanes_any(open)) {
        // Closed frames get exponent 0: far past the release it would underflow into denormals,
        // which cost the multiplier many cycles.
        const F32x8 x = lanes_select(open, -6.908f * tr / e.release_div, F32x8{});
        v = lanes_select(open, level * lanes_exp(x), F32x8{});
      }
      vec_store(v, o + i);
    }
  }
  for (std::size_t i = 0; i < from; ++i) out[i] = 0.0f;
  for (std::size_t i = to; i < n; ++i) out[i] = 0.0f;
  return held;
}

// The low-pass coefficient for each cutoff base * 2^(env * octaves) of an envelope row, over
// frames from .. to - 1 of an n-frame span, 0 on its other frames (out may be env). The first
// `held` frames share one envelope level, and so one coefficient.
[[gnu::always_inline]] inline void coeff_run(const float* env, float* out, std::size_t from,
                                             std::size_t held, std::size_t to, std::size_t n,
                                             float base_freq, float octaves, float sr) noexcept {
  const float inv_sr = 1.0f / sr;
  const auto coeff = [&](F32x8 level) {
    const F32x8 fc = base_freq * lanes_exp2(level * octaves);
    return inv_sr / (1.0f / (kTwoPi * fc) + inv_sr);
  };
  std::size_t i = from;
  if (held > 0) {
    const float a = coeff(lanes_fill(env[from]))[0];
    for (; i < from + held; ++i) out[i] = a;
  }
  for (; i < to; i += kLanes) {
    F32x8 level;
    vec_load(env + i, level);
    vec_store(coeff(level), out + i);
  }
  for (std::size_t i = 0; i < from; ++i) out[i] = 0.0f;
  for (std::size_t i = to; i < n; ++i) out[i] = 0.0f;
}

// A row of zeros for a lane that does not sound in the span.
[[gnu::always_inline]] inline void row_clear(float* row, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) row[i] = 0.0f;
}

// Declick of a group: adds each lane's carried value and steps it toward 0.
struct DeclickLanes {
  F32x8 offset, step, last_out;
};
[[gnu::always_inline]] inline F32x8 declick_lanes(DeclickLanes& d, F32x8 y, I32x8 on) noexcept {
  const F32x8 out = y + d.offset;
  const I32x8 moving = on & lanes_ne(d.offset, F32x8{});
  if (lanes_any(moving)) {
    const F32x8 next = d.offset - d.step;
    const I32x8 done = lanes_le(d.offset * next, F32x8{});
    d.offset = lanes_select(moving, lanes_select(done, F32x8{}, next), d.offset);
    d.step = lanes_select(moving & done, F32x8{}, d.step);
  }
  d.last_out = lanes_select(on, out, d.last_out);
  return lanes_select(on, out, F32x8{});
}

// One value of each voice of a group g[0..7], lane l from g[l] (through memory: GCC takes
// lane-by-lane writes into a vector for reads of the uninitialised rest).
template <class Voice, class Get>
[[gnu::always_inline]] inline F32x8 lanes_from(const Voice* g, Get get) noexcept {
  float a[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) a[l] = get(g[l]);
  F32x8 r;
  vec_load(a, r);
  return r;
}

// A group's declick state into lanes, and one lane back.
template <class Voice>
[[gnu::always_inline]] inline DeclickLanes declick_lanes_load(const Voice* g) noexcept {
  return {lanes_from(g, [](const Voice& v) { return v.declick_offset; }),
          lanes_from(g, [](const Voice& v) { return v.declick_step; }),
          lanes_from(g, [](const Voice& v) { return v.last_out; })};
}
template <class Voice>
[[gnu::always_inline]] inline void declick_lane_store(const DeclickLanes& d, std::size_t l,
                                                      Voice& v) noexcept {
  v.declick_offset = d.offset[l];
  v.declick_step = d.step[l];
  v.last_out = d.last_out[l];
}

// Per-group frame bounds: lane l sounds on span frames from[l] <= i < to[l].
struct SpanLanes {
  I32x8 from, to;
};
// Reads the bounds of voices group[0 .. 7] for frames now .. now + n - 1 and frees those whose
// end falls in the span. False when no lane sounds.
template <class Voice>
bool span_lanes(Voice* group, std::uint64_t now, std::size_t n, SpanLanes& s) noexcept {
  const std::uint64_t stop = now + n;
  bool any = false;
  for (std::size_t l = 0; l < kLanes; ++l) {
    Voice& v = group[l];
    std::uint64_t from = now, to = now;
    if (v.active) {
      from = v.start > now ? v.start : now;
      to = v.end < stop ? v.end : stop;
      if (v.end < stop) v.active = false;
      if (from >= to) from = to = now;
    }
    any = any || to > from;
    s.from[l] = static_cast<std::int32_t>(from - now);
    s.to[l] = static_cast<std::int32_t>(to - now);
  }
  return any;
}

// Whether each lane sounds over the whole span of n frames or not at all, and no lane has an
// offset left to declick. Such a group needs no mask per frame: a silent lane has envelope 0
// and gives a zero (its phases and filter run on, but are not kept), and a zero offset added to
// a voice changes nothing in the bank's sum.
[[gnu::always_inline]] inline bool span_steady(const SpanLanes& s, std::size_t n,
                                               const DeclickLanes& d) noexcept {
  for (std::size_t l = 0; l < kLanes; ++l) {
    const bool whole = s.from[l] == 0 && s.to[l] == static_cast<std::int32_t>(n);
    if (!whole && s.from[l] != s.to[l]) return false;
  }
  return !lanes_any(lanes_ne(d.offset, F32x8{}));
}

// A lane's sounding frames as offsets.
[[gnu::always_inline]] inline bool span_lane(const SpanLanes& s, std::size_t l, std::size_t& from,
                                             std::size_t& to) noexcept {
  from = static_cast<std::size_t>(s.from[l]);
  to = static_cast<std::size_t>(s.to[l]);
  return to > from;
}

// Adds eight frames of a group, outs[0..7], into their sums in slot order, and counts the
// outputs that are not exactly 0 (NaN counts): lane k of `sums` is frame k's sum, built with
// the same additions, in the same order, as adding the voices one by one.
[[gnu::always_inline]] inline void bank_add(const F32x8* outs, F32x8& sums,
                                            I32x8& sounding) noexcept {
  F32x8 cols[kLanes];
  lanes_transpose(outs, cols);
  for (std::size_t l = 0; l < kLanes; ++l) {
    sums = sums + cols[l];
    sounding = sounding - lanes_ne(cols[l], F32x8{});
  }
}

// A group's voices side by side in the frame loop: kOscs oscillators a voice, mixed evenly, and
// the low-pass state (banks with a filter).
template <std::size_t kOscs>
struct GroupLanes {
  F32x8 phase[kOscs], inc[kOscs];
  OscStep step[kOscs];
  F32x8 lp, velocity;
  float gain;
};

// One frame of a group: the oscillators' mix, through the low-pass when kFiltered, times the
// envelope, velocity and gain. With kMasked only the lanes in `on` move their phases and
// filter on.
template <OscCode kCode, bool kFiltered, bool kMasked, std::size_t kOscs>
[[gnu::always_inline]] inline F32x8 group_frame(GroupLanes<kOscs>& v, F32x8 env, const F32x8& coeff,
                                                I32x8 on) noexcept {
  F32x8 mix;
  if constexpr (kOscs == 1) {
    mix = osc_wave<kCode>(v.phase[0], v.step[0]);
  } else {
    static_assert(kOscs == 3);
    const F32x8 o0 = osc_wave<kCode>(v.phase[0], v.step[0]);
    const F32x8 o1 = osc_wave<kCode>(v.phase[1], v.step[1]);
    const F32x8 o2 = osc_wave<kCode>(v.phase[2], v.step[2]);
    mix = (o0 + o1 + o2) * 0.33333334f;
  }
  for (std::size_t k = 0; k < kOscs; ++k) {
    if constexpr (kMasked) {
      v.phase[k] = phase_advance(v.phase[k], v.inc[k], on);
    } else {
      v.phase[k] = phase_next(v.phase[k], v.inc[k]);
    }
  }
  if constexpr (kFiltered) {
    const F32x8 lp = v.lp + coeff * (mix - v.lp);
    if constexpr (kMasked) {
      v.lp = lanes_select(on, lp, v.lp);
    } else {
      v.lp = lp;
    }
    return env * v.lp * v.velocity * v.gain;
  } else {
    return env * mix * v.velocity * v.gain;
  }
}

// A group's frames 0 .. n - 1 into outs, zeros after them up to a whole eight: one waveform's
// loop, without masks when the span is steady, else with each frame's mask and the declick.
template <bool kFiltered, std::size_t kOscs>
[[gnu::always_inline]] inline void group_frames(OscCode code, GroupLanes<kOscs>& v,
                                                const F32x8* env, const F32x8* coeff,
                                                const SpanLanes& s, DeclickLanes& declick,
                                                std::size_t n, F32x8* outs) noexcept {
  const bool steady = span_steady(s, n, declick);
  with_osc(
      code, [&]<OscCode kCode>() __attribute__((always_inline)) {
        if (steady) {
          F32x8 y = {};
          for (std::size_t i = 0; i < n; ++i) {
            y = group_frame<kCode, kFiltered, false>(v, env[i], coeff[i], I32x8{});
            outs[i] = y;
          }
          declick.last_out = lanes_select(lanes_ilt(s.from, s.to), y, declick.last_out);
        }
        for (std::size_t i = 0; i < n && !steady; ++i) {
          const I32x8 iv = lanes_splat(static_cast<std::int32_t>(i));
          const I32x8 on = ~lanes_ilt(iv, s.from) & lanes_ilt(iv, s.to);
          if (!lanes_any(on)) {
            outs[i] = F32x8{};
            continue;
          }
          const F32x8 y = group_frame<kCode, kFiltered, true>(v, env[i], coeff[i], on);
          outs[i] = declick_lanes(declick, y, on);
        }
      });
  for (std::size_t i = n; i % kLanes != 0; ++i) outs[i] = F32x8{};
}

// Renders the group of eight pad or lead voices g[0..7] over frames now .. now + n - 1 into the
// bank's sums (slot order) and counts of non-zero outputs. The lead's low-pass follows its one
// envelope, which also sets its filter release level.
template <class Voice, class Config>
[[gnu::always_inline]] inline bool three_osc_group_render(Voice* g, const Config& c,
                                                          std::uint64_t now, std::size_t n,
                                                          float sr, F32x8* outs) noexcept {
  constexpr bool kFiltered = requires(Voice & v) {
    v.lp_state;
  };
  SpanLanes s;
  if (!span_lanes(g, now, n, s)) return false;
  const EnvTimes e = env_times(c.attack, c.decay, c.sustain, c.release);
  // Envelopes (and the lead's filter coefficients) voice by voice, frames side by side, then
  // turned to one vector a frame.
  F32x8 env[kMaxSpan];
  F32x8 coeff[kMaxSpan];  // the pad's is never set nor read: it has no filter
  {
    LaneRows env_rows;
    [[maybe_unused]] LaneRows coeff_rows;
    for (std::size_t l = 0; l < kLanes; ++l) {
      Voice& v = g[l];
      std::size_t from, to;
      if (!span_lane(s, l, from, to)) {
        row_clear(env_rows[l], n);
        if constexpr (kFiltered) row_clear(coeff_rows[l], n);
        continue;
      }
      if constexpr (kFiltered) {
        const std::size_t held = env_run(e, v.start, v.release_at, v.amp_release_level,
                                         v.release_levels_taken, now, from, to, n, sr, env_rows[l]);
        v.filter_release_level = v.amp_release_level;  // one envelope drives both
        coeff_run(env_rows[l], coeff_rows[l], from, held, to, n, c.filter_base_freq,
                  c.filter_octaves, sr);
      } else {
        env_run(e, v.start, v.release_at, v.release_level, v.release_levels_taken, now, from, to, n,
                sr, env_rows[l]);
      }
    }
    rows_to_columns(env_rows, n, env);
    if constexpr (kFiltered) rows_to_columns(coeff_rows, n, coeff);
  }
  // Oscillators, filter and declick frame by frame, voices side by side.
  GroupLanes<3> lanes;
  for (int k = 0; k < 3; ++k) {
    lanes.phase[k] = lanes_from(g, [k](const Voice& v) { return v.phase[k]; });
    lanes.inc[k] = lanes_from(g, [k](const Voice& v) { return v.phase_inc[k]; });
    lanes.step[k] = osc_step(lanes.inc[k]);
  }
  lanes.lp = F32x8{};
  if constexpr (kFiltered) lanes.lp = lanes_from(g, [](const Voice& v) { return v.lp_state; });
  lanes.velocity = lanes_from(g, [](const Voice& v) { return v.velocity; });
  lanes.gain = c.gain;
  DeclickLanes declick = declick_lanes_load(g);
  group_frames<kFiltered>(c.osc_code, lanes, env, coeff, s, declick, n, outs);
  for (std::size_t l = 0; l < kLanes; ++l) {
    Voice& v = g[l];
    if (s.to[l] <= s.from[l]) continue;
    for (int k = 0; k < 3; ++k) v.phase[k] = lanes.phase[k][l];
    if constexpr (kFiltered) v.lp_state = lanes.lp[l];
    declick_lane_store(declick, l, v);
  }
  return true;
}

// The bank's output for frames now .. now + n - 1: the sum scaled by 1/sqrt of the voices heard.
template <std::size_t N, class Voice, class Config>
[[gnu::always_inline]] inline void three_osc_bank_render(std::array<Voice, N>& bank,
                                                         const Config& c, std::uint64_t now,
                                                         std::size_t n, float sr,
                                                         float* out) noexcept {
  static_assert(N % kLanes == 0);
  constexpr std::size_t kGroups = N / kLanes;
  F32x8 outs[kGroups][kMaxSpan];
  bool used[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g)
    used[g] = three_osc_group_render(bank.data() + g * kLanes, c, now, n, sr, outs[g]);
  // The voices' outputs in slot order, eight frames at a time, after the groups.
  int last = 0;
  float scale = 1.0f;
  for (std::size_t f = 0; f < n; f += kLanes) {
    F32x8 sums = {};
    I32x8 sounding = {};
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (used[g]) bank_add(outs[g] + f, sums, sounding);
    }
    const std::size_t m = n - f < kLanes ? n - f : kLanes;
    for (std::size_t k = 0; k < m; ++k) {
      if (sounding[k] != last) {
        last = sounding[k];
        scale = bank_scale(last);
      }
      out[f + k] = sums[k] * scale;
    }
  }
}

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
    const std::size_t held = env_run(ef, v.start, v.release_at, v.filter_release_level,
                                     v.release_levels_taken, now, from, to, n, sr, coeff[l]);
    if (to_coeff)
      coeff_run(coeff[l], coeff[l], from, held, to, n, c.filter_base_freq, c.filter_octaves, sr);
  }
}

// Renders the group of eight bass voices g[0..7] over the span into sum (slot order).
inline void bass_group_render(BassVoice* g, std::uint64_t now, std::size_t n, const BassConfig& c,
                              float sr, float* sum) noexcept {
  SpanLanes s;
  if (!span_lanes(g, now, n, s)) return;
  F32x8 outs[kMaxSpan];
  F32x8 amp[kMaxSpan], coeff[kMaxSpan];
  {
    LaneRows amp_rows, coeff_rows;
    bass_rows(g, s, now, n, c, sr, amp_rows, coeff_rows, true);
    rows_to_columns(amp_rows, n, amp);
    rows_to_columns(coeff_rows, n, coeff);
  }
  GroupLanes<1> lanes;
  lanes.phase[0] = lanes_from(g, [](const BassVoice& v) { return v.phase; });
  lanes.inc[0] = lanes_from(g, [](const BassVoice& v) { return v.phase_inc; });
  lanes.step[0] = osc_step(lanes.inc[0]);
  lanes.lp = lanes_from(g, [](const BassVoice& v) { return v.lp_state; });
  lanes.velocity = lanes_from(g, [](const BassVoice& v) { return v.velocity; });
  lanes.gain = c.gain;
  DeclickLanes declick = declick_lanes_load(g);
  group_frames<true>(c.osc_code, lanes, amp, coeff, s, declick, n, outs);
  // Added in slot order after the frames, eight frames at a time.
  for (std::size_t f = 0; f < n; f += kLanes) {
    F32x8 sums = {};
    I32x8 sounding_unused = {};
    const std::size_t m = n - f < kLanes ? n - f : kLanes;
    for (std::size_t k = 0; k < m; ++k) sums[k] = sum[f + k];
    bank_add(outs + f, sums, sounding_unused);
    for (std::size_t k = 0; k < m; ++k) sum[f + k] = sums[k];
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    BassVoice& v = g[l];
    if (s.to[l] <= s.from[l]) continue;
    v.phase = lanes.phase[0][l];
    v.lp_state = lanes.lp[l];
    declick_lane_store(declick, l, v);
  }
}

// A bank's output for frames now .. now + n - 1 (n <= kMaxSpan): one call per bank and span.
inline void bass_span(BassBank& bank, std::uint64_t now, std::size_t n, const BassConfig& c,
                      float sr, float* out) noexcept {
  for (std::size_t f = 0; f < n; ++f) out[f] = 0.0f;
  for (std::size_t g = 0; g < kBassVoices; g += kLanes)
    bass_group_render(bank.data() + g, now, n, c, sr, out);
}
inline void pad_span(PadBank& bank, std::uint64_t now, std::size_t n, const PadConfig& c, float sr,
                     float* out) noexcept {
  three_osc_bank_render(bank, c, now, n, sr, out);
}
inline void lead_span(LeadBank& bank, std::uint64_t now, std::size_t n, const LeadConfig& c,
                      float sr, float* out) noexcept {
  three_osc_bank_render(bank, c, now, n, sr, out);
}
