// Range checks for the page's arguments: clamping with a notice, finiteness, oscillator names.
#include "lib/validate.h"

#include "sys/quote.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::array<std::string_view, 12> kOscNames = {
    "saw",    "tri",    "sine",    "square",    "sawtooth",    "triangle",
    "fatsaw", "fattri", "fatsine", "fatsquare", "fatsawtooth", "fattriangle",
};

// One write per notice so that lines of concurrent writers never interleave. A failed write
// is ignored: a lost notice must not stop the command.
void write_notice(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string validate_format_f32(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest significant digits that read back as the same float, then written out in
  // plain decimal (fixed notation alone would print large values with all their exact digits).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", value);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  bool negative = false;
  for (char c : sci.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The value is 0.d1d2d3... times 10^(exponent + 1).
  const int point = exponent + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

Result<float> validate_f32(const char* name, float value, float min, float max) {
  if (!std::isfinite(value)) {
    return Error{fmt::format("{} must be finite (got {})", name, validate_format_f32(value))};
  }
  if (value < min || value > max) {
    write_notice(fmt::format("[validate] {} clamped: {} \u2192 [{}, {}]\n", name,
                             validate_format_f32(value), validate_format_f32(min),
                             validate_format_f32(max)));
    return value < min ? min : max;
  }
  return value;
}

Result<std::string> validate_osc_type(std::string osc_type) {
  for (std::string_view name : kOscNames) {
    if (osc_type == name) return osc_type;
  }
  return Error{fmt::format("osc_type must be one of sawtooth/triangle/sine/square (got {})",
                           quote_literal(osc_type))};
}
