// Cost of the eight-lane exp, exp2 and sin against the library's scalar calls on the same values,
// over one 256-frame block at a time; the counter per_8 gives the time per 8 values. The AVX2 forms
// show what a caller compiled for AVX2 gets.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>

#include "audio/vecmath.h"

namespace {

// Each benchmark pairs a block function with one of three fixed input arrays, and run calls it
// through a pointer in the timing loop. The vector functions share one loop, vec_block, which is
// inlined into its callers and so compiled both for the build's own target and for AVX2 with FMA.
// The scalar functions call the library value by value on the same inputs, as the yardstick.
constexpr std::size_t kBlock = 256;

using BlockFn = void (*)(const float*, float*);

// Inputs spread over the ranges the synth banks use.
struct Inputs {
  float exp[kBlock], exp2[kBlock], sin[kBlock];
};

// Filled on the first call, which comes as an argument to run and so before its timing loop.
const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs v{};
    for (std::size_t i = 0; i < kBlock; ++i) {
      // 97 shares no factor with 256, so the remainders visit 0 to 255 once each, out of order: 0,
      // 97, 194, 35. This gives exp 0 down to about -6.97, exp2 -10 to about 9.92 and sin just
      // under one turn.
      const float u = static_cast<float>((i * 97) % kBlock) / static_cast<float>(kBlock);
      v.exp[i] = -7.0f * u;
      v.exp2[i] = 20.0f * u - 10.0f;
      v.sin[i] = 6.2831855f * u;
    }
    return v;
  }();
  return in;
}

template <class Fn>
[[gnu::always_inline]] inline void vec_block(const float* in, float* out, Fn fn) {
  // kBlock must be a multiple of 8, or the last load and store would pass the end of the arrays.
  for (std::size_t i = 0; i < kBlock; i += 8) {
    F32x8 x, y;
    vec_load(in + i, x);
    fn(x, y);
    vec_store(y, out + i);
  }
}

// A type instead of a function pointer, so that vec_block knows the call at compile time and can
// inline it.
struct ExpFn {
  [[gnu::always_inline]] void operator()(const F32x8& x, F32x8& y) const { vec_exp(x, y); }
};
struct Exp2Fn {
  [[gnu::always_inline]] void operator()(const F32x8& x, F32x8& y) const { vec_exp2(x, y); }
};
struct SinFn {
  [[gnu::always_inline]] void operator()(const F32x8& x, F32x8& y) const { vec_sin(x, y); }
};

void vec_exp_block(const float* in, float* out) {
  vec_block(in, out, ExpFn{});
}
void vec_exp2_block(const float* in, float* out) {
  vec_block(in, out, Exp2Fn{});
}
void vec_sin_block(const float* in, float* out) {
  vec_block(in, out, SinFn{});
}
[[gnu::target("avx2,fma")]] void vec_exp_block_avx2(const float* in, float* out) {
  vec_block(in, out, ExpFn{});
}
[[gnu::target("avx2,fma")]] void vec_exp2_block_avx2(const float* in, float* out) {
  vec_block(in, out, Exp2Fn{});
}
[[gnu::target("avx2,fma")]] void vec_sin_block_avx2(const float* in, float* out) {
  vec_block(in, out, SinFn{});
}

void std_exp_block(const float* in, float* out) {
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = std::exp(in[i]);
}
void std_exp2_block(const float* in, float* out) {
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = std::exp2(in[i]);
}
void std_sin_block(const float* in, float* out) {
  for (std::size_t i = 0; i < kBlock; ++i) out[i] = std::sin(in[i]);
}

void run(benchmark::State& state, BlockFn fn, const float* in, bool avx2) {
  if (avx2 && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("this CPU has no AVX2");
    return;
  }
  float out[kBlock];
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    fn(in, out);
    benchmark::ClobberMemory();
  }
  // Counts groups of 8, 32 to a block; the inverted rate is seconds per group. 1,000 blocks in 320
  // µs are 32,000 groups, or 10 ns each.
  state.counters["per_8"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * (kBlock / 8),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(run, exp_std, std_exp_block, inputs().exp, false);
BENCHMARK_CAPTURE(run, exp_vec, vec_exp_block, inputs().exp, false);
BENCHMARK_CAPTURE(run, exp_vec_avx2, vec_exp_block_avx2, inputs().exp, true);
BENCHMARK_CAPTURE(run, exp2_std, std_exp2_block, inputs().exp2, false);
BENCHMARK_CAPTURE(run, exp2_vec, vec_exp2_block, inputs().exp2, false);
BENCHMARK_CAPTURE(run, exp2_vec_avx2, vec_exp2_block_avx2, inputs().exp2, true);
BENCHMARK_CAPTURE(run, sin_std, std_sin_block, inputs().sin, false);
BENCHMARK_CAPTURE(run, sin_vec, vec_sin_block, inputs().sin, false);
BENCHMARK_CAPTURE(run, sin_vec_avx2, vec_sin_block_avx2, inputs().sin, true);

}  // namespace
