// e^x, 2^x, sin x and ln x on eight floats at once, for the per-frame math of the synth banks
// and the master chain. Branch-free, lane-wise, no tables and no library calls, so any thread may
// use them, the audio thread included. Every result stays within 1e-6 relative of the C library's
// float function over the ranges the comments give.
#pragma once

#include <cstdint>
#include <cstring>

// 8 floats side by side; GCC lowers it to two SSE2 registers on baseline x86-64 and to one AVX
// register where a caller is compiled for AVX2.
typedef float F32x8 __attribute__((vector_size(32)));
typedef std::int32_t I32x8 __attribute__((vector_size(32)));
// 4 floats side by side: one SSE register on any x86-64.
typedef float F32x4 __attribute__((vector_size(16)));
typedef std::int32_t I32x4 __attribute__((vector_size(16)));

// The functions take and give vectors by reference: passing a 32-byte vector by value differs
// between AVX and baseline x86-64 code, and both GCC and clang warn about it at every call, even
// inlined ones. The output may be the input.

[[gnu::always_inline]] inline void vec_splat(float v, F32x8& out) noexcept {
  out = F32x8{v, v, v, v, v, v, v, v};
}

[[gnu::always_inline]] inline F32x4 vec4_load(const float* p) noexcept {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void vec4_store(float* p, F32x4 v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

[[gnu::always_inline]] inline void vec_load(const float* p, F32x8& out) noexcept {
  std::memcpy(&out, p, sizeof out);
}

[[gnu::always_inline]] inline void vec_store(const F32x8& v, float* p) noexcept {
  std::memcpy(p, &v, sizeof v);
}

namespace vecmath_detail {

// Adding 1.5 * 2^23 rounds a float with |v| < 2^22 to the nearest integer (ties to even), which
// then sits in the low mantissa bits in two's complement.
constexpr float kRoundMagic = 0x1.8p23f;
constexpr std::int32_t kRoundMagicBits = 0x4B400000;

// Lanes of `a` where `mask` is all ones, of `b` where it is zero.
[[gnu::always_inline]] inline void select(const I32x8& mask, const F32x8& a, const F32x8& b,
                                          F32x8& out) noexcept {
  out = (F32x8)((mask & (I32x8)a) | (~mask & (I32x8)b));
}

// Holds x inside [lo, hi], NaN lanes stay NaN. GCC splits comparisons of 32-byte vectors into
// scalar code on baseline x86-64, so the masks come from the sign of a difference instead: it is
// exact in sign, and for a NaN it is a NaN with the lane's own sign, which sets both masks or
// neither; such lanes keep x.
[[gnu::always_inline]] inline void clamp(F32x8& x, float lo, float hi) noexcept {
  const I32x8 above = (I32x8)(hi - x) >> 31;
  const I32x8 below = (I32x8)(x - lo) >> 31;
  F32x8 lo_v, hi_v;
  vec_splat(lo, lo_v);
  vec_splat(hi, hi_v);
  select(above & ~below, hi_v, x, x);
  select(below & ~above, lo_v, x, x);
}

// p * 2^n for integer lanes n in [-252, 254], as two normal factors so that the product
// underflows or overflows exactly as the true power would.
[[gnu::always_inline]] inline void scale_by_pow2(const F32x8& p, const I32x8& n,
                                                 F32x8& out) noexcept {
  const I32x8 half = n >> 1;
  out = p * (F32x8)((half + 127) << 23) * (F32x8)((n - half + 127) << 23);
}

}  // namespace vecmath_detail

// 2^x. Inside [-126, 128) within 1e-6 relative; from 128 up +inf; below -126 denormal, and 0
// from -150 down.
[[gnu::always_inline]] inline void vec_exp2(const F32x8& in, F32x8& out) noexcept {
  using namespace vecmath_detail;
  F32x8 x = in;
  // Past the ends the result is 0 or inf anyway; the bounds keep n small for the scaling.
  clamp(x, -152.0f, 130.0f);
  const F32x8 t = x + kRoundMagic;
  const F32x8 r = x - (t - kRoundMagic);  // exact, in [-0.5, 0.5]
  // Minimax polynomial for 2^r on [-0.5, 0.5] (Cephes).
  F32x8 p = 1.535336188319500e-4f * r + 1.339887440266574e-3f;
  p = p * r + 9.618437357674640e-3f;
  p = p * r + 5.550332471162809e-2f;
  p = p * r + 2.402264791363012e-1f;
  p = p * r + 6.931472028550421e-1f;
  p = p * r + 1.0f;
  scale_by_pow2(p, (I32x8)t - kRoundMagicBits, out);
}

// e^x. Inside [-87.3, 88.7] within 1e-6 relative; above that +inf; below it denormal, and 0 from
// -104 down.
[[gnu::always_inline]] inline void vec_exp(const F32x8& in, F32x8& out) noexcept {
  using namespace vecmath_detail;
  F32x8 x = in;
  clamp(x, -106.0f, 90.0f);
  const F32x8 t = x * 1.44269502f + kRoundMagic;  // log2(e)
  const F32x8 n = t - kRoundMagic;
  // x - n ln2 with ln2 split so that n * kLn2Hi is exact for |n| < 2^12; the subtraction of that
  // part is then exact too and the reduced argument keeps its low bits.
  constexpr float kLn2Hi = 0x1.62ep-1f;
  constexpr float kLn2Lo = 3.19461833e-5f;
  F32x8 r = x - n * kLn2Hi;
  r = r - n * kLn2Lo;
  // Minimax polynomial for e^r on [-ln2/2, ln2/2] (Cephes).
  F32x8 p = 1.9875691500e-4f * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  scale_by_pow2(p, (I32x8)t - kRoundMagicBits, out);
}

// sin x, x in radians. Within 1e-6 relative for |x| < 6434 (4096 quarter turns), zeros
// included; further out the error grows with |x|, and past 2^22 the result means nothing. +-inf
// and NaN give NaN.
[[gnu::always_inline]] inline void vec_sin(const F32x8& in, F32x8& out) noexcept {
  using namespace vecmath_detail;
  const F32x8 x = in;
  const F32x8 t = x * 0.636619747f + kRoundMagic;  // 2/pi
  const F32x8 k = t - kRoundMagic;
  // x - k pi/2 with pi/2 in three parts: k times each of the first two (12 bits each) is exact,
  // so near the zeros of sin the result keeps full relative precision.
  constexpr float kHalfPi1 = 0x1.922p0f;
  constexpr float kHalfPi2 = -0x1.2aep-18f;
  constexpr float kHalfPi3 = -8.70551575e-10f;
  F32x8 r = x - k * kHalfPi1;
  r = r - k * kHalfPi2;
  r = r - k * kHalfPi3;
  const F32x8 z = r * r;
  // Minimax polynomials for sin and cos on [-pi/4, pi/4] (Cephes).
  F32x8 s = -1.9515295891e-4f * z + 8.3321608736e-3f;
  s = s * z - 1.6666654611e-1f;
  s = s * z * r + r;
  F32x8 c = 2.443315711809948e-5f * z - 1.388731625493765e-3f;
  c = c * z + 4.166664568298827e-2f;
  c = c * z * z - 0.5f * z + 1.0f;
  // Quarter turn k: sin, cos, -sin, -cos.
  const I32x8 q = (I32x8)t;
  F32x8 v;
  select(-(q & 1), c, s, v);
  out = (F32x8)((I32x8)v ^ ((q & 2) << 30));
}

// ln x for positive x from the smallest normal float (0x1p-126) up to the largest finite one,
// within 1e-6 relative (1 included, where the result is 0); +inf gives +inf, NaN stays NaN.
// Zero, denormals and negative numbers are outside: their results mean nothing.
[[gnu::always_inline]] inline void vec_log(const F32x8& in, F32x8& out) noexcept {
  using namespace vecmath_detail;
  const I32x8 bits = (I32x8)in;
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)): the exponent moves by one where the mantissa bits
  // pass those of sqrt(2)/2 scaled to [1, 2).
  // Unsigned: for +inf and NaN the sum passes the largest signed value.
  typedef std::uint32_t U32x8 __attribute__((vector_size(32)));
  const U32x8 shifted = (U32x8)bits + (0x3f800000u - 0x3f3504f3u);
  const I32x8 e = (I32x8)(shifted >> 23) - 127;
  const F32x8 m = (F32x8)((shifted & 0x007fffffu) + 0x3f3504f3u);
  const F32x8 r = m - 1.0f;  // exact, in [-0.293, 0.414]
  const F32x8 z = r * r;
  // Minimax polynomial for (ln(1 + r) - r + r^2/2) / r^3 (Cephes).
  F32x8 p = 7.0376836292e-2f * r - 1.1514610310e-1f;
  p = p * r + 1.1676998740e-1f;
  p = p * r - 1.2420140846e-1f;
  p = p * r + 1.4249322787e-1f;
  p = p * r - 1.6668057665e-1f;
  p = p * r + 2.0000714765e-1f;
  p = p * r - 2.4999993993e-1f;
  p = p * r + 3.3333331174e-1f;
  const F32x8 ef = __builtin_convertvector(e, F32x8);
  // e ln2 with ln2 split so that e * 0.693359375 is exact.
  F32x8 y = p * r * z;
  y = y + ef * -2.12194440e-4f;
  y = y - 0.5f * z;
  y = r + y;
  y = y + ef * 0.693359375f;
  // +inf and NaN lanes (exponent all ones) give the input back; all other lanes are ordinary.
  const I32x8 ordinary = ((bits & 0x7f800000) - 0x7f800000) >> 31;
  select(ordinary, y, in, out);
}
