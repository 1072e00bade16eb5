// Time base shared by the voice and master stages: seconds to frames on the worker's `now` scale.
#pragma once

#include <cstdint>
#include <limits>

inline constexpr float kTwoPi = 6.2831855f;

// seconds x sr in single precision, truncated toward zero; a negative or NaN product gives 0,
// one of 2^64 or more the largest count.
inline std::uint64_t secs_to_frames(float secs, float sr) noexcept {
  const float p = secs * sr;
  if (!(p > 0.0f)) return 0;
  if (p >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(p);
}
