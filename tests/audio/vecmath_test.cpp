/*
 * Compares the eight-lane vec_exp, vec_exp2, vec_sin and vec_log with the scalar standard library
 * functions. The range tests describe their inputs as spans of floats; worst_error walks these as
 * integer keys, evaluates them eight at a time and keeps the input with the largest relative
 * error, which within_bound then holds against kBound. Coarse sweeps cover the whole range, and
 * dense spans cover the points where an approximation is most likely to slip. NaN, infinities and
 * overflow are checked lane by lane on hand-filled vectors instead.
 */
#include "audio/vecmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// About 8.4 times the float epsilon of 1.19e-7, so a result may be several last-place units off
// but no more.
constexpr double kBound = 1e-6;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Floats in the order of their values as consecutive integers, so that "every k-th float" and
// "n floats either side" are plain integer steps. -0 and +0 share key 0.
std::int64_t float_key(float f) {
  std::int32_t b;
  std::memcpy(&b, &f, sizeof b);
  // Float bits are sign and magnitude: positive patterns already ascend with the value, negative
  // ones descend, so their magnitude is negated. 1.0f (0x3F800000) gives 1065353216, -1.0f gives
  // -1065353216, and the negative float nearest zero (0x80000001) gives -1.
  return b >= 0 ? b : -static_cast<std::int64_t>(b & 0x7FFFFFFF);
}

float key_float(std::int64_t k) {
  // Inverse of float_key, except that key 0 always comes back as +0. Keys beyond that of the
  // largest finite float turn into infinity and then NaN, so spans near that end must stop in
  // time.
  const std::int32_t b =
      k >= 0 ? static_cast<std::int32_t>(k)
             : static_cast<std::int32_t>(0x80000000u | static_cast<std::uint32_t>(-k));
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// Every `step`-th float from `from` to `to`, both ends included.
struct Span {
  float from, to;
  std::int64_t step;
};

Span around(float x, std::int64_t n) {
  // Steps are counted in floats, not in distance: around 0 with n = 4000 this gives 8001 inputs,
  // all of them zero or subnormal.
  return {key_float(float_key(x) - n), key_float(float_key(x) + n), 1};
}

struct Worst {
  double rel = 0.0;
  float x = 0.0f, got = 0.0f, want = 0.0f;
};

double rel_error(float got, float want) {
  // Must come first: equal infinities would otherwise count as a mismatch, and a zero result for
  // an expected zero would reach the next line.
  if (got == want || (std::isnan(got) && std::isnan(want))) return 0.0;
  // No relative error exists here, so the mismatch becomes infinite. A NaN would lose every
  // comparison in worst_error and go unnoticed.
  if (want == 0.0f || !std::isfinite(want) || !std::isfinite(got)) return kInf;
  return std::fabs((static_cast<double>(got) - want) / want);
}

using VecFn = void (*)(const F32x8&, F32x8&);
using LibFn = float (*)(float);

const VecFn kVecExp = [](const F32x8& x, F32x8& y) { vec_exp(x, y); };
const VecFn kVecExp2 = [](const F32x8& x, F32x8& y) { vec_exp2(x, y); };
const VecFn kVecSin = [](const F32x8& x, F32x8& y) { vec_sin(x, y); };
const VecFn kVecLog = [](const F32x8& x, F32x8& y) { vec_log(x, y); };
// The float parameter picks the float overload; std::exp is overloaded and its bare name would not
// say which one is meant.
const LibFn kLibExp = [](float x) { return std::exp(x); };
const LibFn kLibExp2 = [](float x) { return std::exp2(x); };
const LibFn kLibSin = [](float x) { return std::sin(x); };
const LibFn kLibLog = [](float x) { return std::log(x); };

// The batch is shared by all spans, so one vector can hold the end of one span and the start of
// the next.
Worst worst_error(const std::vector<Span>& spans, VecFn vec, LibFn lib) {
  Worst w;
  float in[8], out[8];
  int n = 0;
  auto flush = [&] {
    F32x8 x, y;
    vec_load(in, x);
    vec(x, y);
    vec_store(y, out);
    // All eight lanes are computed, but only the first n hold inputs that count.
    for (int i = 0; i < n; ++i) {
      const float want = lib(in[i]);
      const double e = rel_error(out[i], want);
      if (e > w.rel) w = {e, in[i], out[i], want};
    }
    n = 0;
  };
  for (const Span& s : spans) {
    const std::int64_t last = float_key(s.to);
    // The step must be positive. The last step is clamped so that the end itself is tested: keys 0
    // to 10 with step 4 visit 0, 4, 8 and 10. The exit sits at the bottom because a condition at
    // the top would skip that clamped key.
    for (std::int64_t k = float_key(s.from);; k += s.step) {
      if (k > last) k = last;
      in[n++] = key_float(k);
      if (n == 8) flush();
      if (k == last) break;
    }
  }
  // Fills the unused lanes of a partial batch with a real input, as vec_load takes all eight. n
  // stays as it is, so the copies are not compared.
  for (int i = n; i < 8; ++i) in[i] = in[0];
  if (n > 0) flush();
  return w;
}

::testing::AssertionResult within_bound(const Worst& w) {
  if (w.rel <= kBound) return ::testing::AssertionSuccess();
  // The error prints in decimal; the values after it print in hex, which shows their exact bits.
  return ::testing::AssertionFailure()
         << "max relative error " << w.rel << " at x=" << std::hexfloat << w.x << ": got " << w.got
         << ", library " << w.want;
}

}  // namespace

TEST(VecMath, ExpStaysWithinAMillionthOfTheLibraryFromMinus87To88) {
  const float half_ln2 = 0.5f * std::log(2.0f);
  // About 17.6 million inputs. At both ends the result is still a normal float: exp(-87) is about
  // 1.6e-38 and exp(88) about 1.7e38. Plus and minus half of ln 2 lie midway between two multiples
  // of ln 2.
  const Worst w = worst_error({{-87.0f, 88.0f, 127},
                               around(0.0f, 4000),
                               around(-87.0f, 1000),
                               around(88.0f, 1000),
                               around(half_ln2, 1000),
                               around(-half_ln2, 1000)},
                              kVecExp, kLibExp);
  EXPECT_TRUE(within_bound(w));
}

TEST(VecMath, Exp2StaysWithinAMillionthOfTheLibraryFromMinus126To127) {
  std::vector<Span> spans = {{-126.0f, 127.0f, 127}, around(0.0f, 4000)};
  // Whole and half powers, where the reduction moves on to the next power of two.
  for (int h = -251; h <= 253; ++h) spans.push_back(around(0.5f * static_cast<float>(h), 8));
  // The ends get one-sided spans so that no input leaves [-126, 127]. Adding to a negative key
  // moves towards zero, here up to about -125.99994.
  spans.push_back({-126.0f, key_float(float_key(-126.0f) + 8), 1});
  spans.push_back({key_float(float_key(127.0f) - 8), 127.0f, 1});
  EXPECT_TRUE(within_bound(worst_error(spans, kVecExp2, kLibExp2)));
}

TEST(VecMath, SinStaysWithinAMillionthOfTheLibraryOverATurnAndAtItsZeros) {
  // No float equals pi exactly, so the library result near it is tiny but not zero: sin(kPi) is
  // about -8.7e-8. A relative bound therefore asks for an absolute error below about 1e-13 there.
  constexpr float kPi = 3.14159265f;
  const Worst turn = worst_error({{-6.2831855f, 6.2831855f, 61},
                                  around(0.0f, 4000),
                                  around(0.5f * kPi, 2000),
                                  around(kPi, 2000),
                                  around(1.5f * kPi, 2000),
                                  around(6.2831855f, 2000)},
                                 kVecSin, kLibSin);
  EXPECT_TRUE(within_bound(turn));
  // Phases that ran on for a while; near large multiples of pi the reduction needs every bit.
  const Worst wide = worst_error({{-6433.0f, 6433.0f, 509},
                                  around(-505.796417f, 200),
                                  around(1000.0f * kPi, 200),
                                  around(2047.0f * kPi, 200)},
                                 kVecSin, kLibSin);
  EXPECT_TRUE(within_bound(wide));
}

TEST(VecMath, LogStaysWithinAMillionthOfTheLibraryOverEveryPositiveNormalFloat) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  // Around 1 the result goes to 0, around sqrt(1/2) the exponent changes; at the ends the
  // exponent is furthest out.
  const Worst w = worst_error({{0x1p-126f, kLargest, 1021},
                               around(1.0f, 20000),
                               around(0.70710677f, 2000),
                               around(1.4142135f, 2000),
                               {0x1p-126f, key_float(float_key(0x1p-126f) + 2000), 1},
                               {key_float(float_key(kLargest) - 2000), kLargest, 1}},
                              kVecLog, kLibLog);
  EXPECT_TRUE(within_bound(w));

  float in[8] = {2.0f, kInf, 0.5f, kNan, 1e-20f, -kNan, 3.0f, 1.0f};
  float out[8];
  F32x8 x, y;
  vec_load(in, x);
  vec_log(x, y);
  vec_store(y, out);
  EXPECT_EQ(out[1], kInf);
  EXPECT_TRUE(std::isnan(out[3]));
  EXPECT_TRUE(std::isnan(out[5]));
  EXPECT_EQ(out[7], 0.0f);
  for (int i : {0, 2, 4, 6}) EXPECT_LE(rel_error(out[i], std::log(in[i])), kBound) << in[i];
}

TEST(VecMath, NanStaysNanAndTheEndsGiveInfinityOrZeroLaneByLane) {
  struct Case {
    const char* name;
    VecFn vec;
    LibFn lib;
    float x, want;
  };
  // The finite inputs lie just past each limit: exp overflows above about 88.72, exp(-104) is less
  // than half the smallest subnormal, and 2^-150 is exactly half of it and rounds to even, to 0.
  // The last sine input is subnormal and must come back unchanged, not flushed to 0.
  const Case cases[] = {
      {"exp", kVecExp, kLibExp, kNan, kNan},           {"exp", kVecExp, kLibExp, -kNan, kNan},
      {"exp", kVecExp, kLibExp, kInf, kInf},           {"exp", kVecExp, kLibExp, 89.0f, kInf},
      {"exp", kVecExp, kLibExp, 1e30f, kInf},          {"exp", kVecExp, kLibExp, -kInf, 0.0f},
      {"exp", kVecExp, kLibExp, -104.0f, 0.0f},        {"exp", kVecExp, kLibExp, -1e30f, 0.0f},
      {"exp2", kVecExp2, kLibExp2, kNan, kNan},        {"exp2", kVecExp2, kLibExp2, -kNan, kNan},
      {"exp2", kVecExp2, kLibExp2, kInf, kInf},        {"exp2", kVecExp2, kLibExp2, 128.0f, kInf},
      {"exp2", kVecExp2, kLibExp2, 1e30f, kInf},       {"exp2", kVecExp2, kLibExp2, -kInf, 0.0f},
      {"exp2", kVecExp2, kLibExp2, -150.0f, 0.0f},     {"exp2", kVecExp2, kLibExp2, -1e30f, 0.0f},
      {"sin", kVecSin, kLibSin, kNan, kNan},           {"sin", kVecSin, kLibSin, -kNan, kNan},
      {"sin", kVecSin, kLibSin, kInf, kNan},           {"sin", kVecSin, kLibSin, -kInf, kNan},
      {"sin", kVecSin, kLibSin, 0x1p-140f, 0x1p-140f},
  };

  for (const Case& c : cases) {
    // The special value sits in lanes 1 and 4 among ordinary ones, which must not notice it.
    float in[8] = {0.25f, c.x, -1.5f, 2.0f, c.x, 3.0f, -0.125f, 1.0f};
    float out[8];
    F32x8 x, y;
    vec_load(in, x);
    c.vec(x, y);
    vec_store(y, out);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(::testing::Message() << c.name << "(" << in[i] << ") = " << out[i]);
      // Ordinary lanes are held to the library within the usual bound. NaN needs its own branch
      // because it compares unequal even to itself.
      if (i != 1 && i != 4)
        EXPECT_LE(rel_error(out[i], c.lib(in[i])), kBound);
      else if (std::isnan(c.want))
        EXPECT_TRUE(std::isnan(out[i]));
      else
        EXPECT_EQ(out[i], c.want);
    }
  }
}
