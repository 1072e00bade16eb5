// Range checks for the page's arguments: clamping with a notice, finiteness, oscillator names.
#include "lib/validate.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace {

constexpr std::array<std::string_view, 12> kOscNames = {
    "saw",    "tri",      "sine",     "square",    "sawtooth",    "triangle",
    "fatsaw", "fattri",   "fatsine",  "fatsquare", "fatsawtooth", "fattriangle",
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
  // Fixed notation without a precision is the shortest form that reads back as the same float.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf, end);
}

std::string validate_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // C1 control characters (U+0080..U+009F) are escaped like the ASCII ones.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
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
                           validate_quote(osc_type))};
}
