// e^x, 2^x and sin x on eight lanes, one library call per lane.
#pragma once

#include <cmath>
#include <cstdint>

typedef float F32x8 __attribute__((vector_size(32)));
typedef std::int32_t I32x8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void vec_exp(const F32x8& in, F32x8& x) noexcept {
  for (int i = 0; i < 8; ++i) x[i] = std::exp(in[i]);
}
[[gnu::always_inline]] inline void vec_exp2(const F32x8& in, F32x8& x) noexcept {
  for (int i = 0; i < 8; ++i) x[i] = std::exp2(in[i]);
}
[[gnu::always_inline]] inline void vec_sin(const F32x8& in, F32x8& x) noexcept {
  for (int i = 0; i < 8; ++i) x[i] = std::sin(in[i]);
}
