// Range checks for the page's arguments and the texts they print. Command thread; no state.
#pragma once

#include <string>
#include <string_view>

#include "sys/result.h"

// A closed range of a numeric parameter, min <= max.
struct F32Range {
  float min;
  float max;
};

// The value, clamped into [min, max] with a "[validate] ... clamped" notice on standard error
// when outside; a value that is not finite fails with "{name} must be finite (got {value})".
Result<float> validate_f32(const char* name, float value, float min, float max);
inline Result<float> validate_f32(const char* name, float value, F32Range range) {
  return validate_f32(name, value, range.min, range.max);
}

// The oscillator name unchanged when it is one of the twelve known names (exact bytes), else
// the "osc_type must be one of ..." error with the text quoted.
Result<std::string> validate_osc_type(std::string osc_type);

// Shortest decimal that reads back as the same 32-bit float, never in exponent notation:
// "20000", "0.001", "-24", "NaN", "inf", "-inf".
std::string validate_format_f32(float value);

