// The framework's argument readers. Their wrong-type reasons describe the value found and the
// type expected the way a typical JSON deserializer words them, e.g.
// `invalid type: string "440", expected f32`.
#include "host/invoke.h"

#include "sys/quote.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace {

using nlohmann::json;

ArgError arg_error(const Invocation& inv, const char* key, const std::string& reason) {
  return ArgError{
      json(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, reason))};
}


// Floating values as a deserializer shows them: the shortest digits that read back as the
// same double, written in plain decimal, always with a fraction ("1.0", "0.25").
std::string describe_double(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc{}) return fmt::format("{}", d);
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // nan, inf
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int point = exponent + 1;  // the value is 0.digits times 10^point
  std::string out = sci[0] == '-' ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_found(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", describe_double(v.get<double>()));
    case json::value_t::string:
      return "string " + quote_literal(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    case json::value_t::discarded:
      break;
  }
  return "unknown value";
}

// A double to the nearest float; beyond the float range the result is an infinity of the same
// sign (a plain cast of such a value is undefined behaviour in C++).
float nearest_f32(double d) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The value of `key`, or the missing-key or bytes-payload error.
std::variant<const json*, ArgError> find_arg(const Invocation& inv, const char* key) {
  if (!std::holds_alternative<json>(inv.args)) {
    return arg_error(inv, key,
                     fmt::format("command {} expected a value for key {} but the IPC call used a "
                                 "bytes payload",
                                 inv.command, key));
  }
  const json& args = std::get<json>(inv.args);
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end()) return &*it;
  }
  return arg_error(inv, key, fmt::format("command {} missing required key {}", inv.command, key));
}

}  // namespace

std::string answer_json_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Status invoke_json_depth_feed(JsonDepthScan& scan, std::string_view piece) {
  for (const char c : piece) {
    if (scan.depth > invoke_max_json_depth) break;
    if (scan.escaped) {
      scan.escaped = false;  // an escaped quote does not end the string
    } else if (scan.in_string) {
      scan.escaped = c == '\\';
      scan.in_string = c != '"';
    } else if (c == '"') {
      scan.in_string = true;
    } else if (c == '[' || c == '{') {
      ++scan.depth;
    } else if (c == ']' || c == '}') {
      --scan.depth;
    }
  }
  if (scan.depth > invoke_max_json_depth) {
    return Error{fmt::format("nested more than {} levels deep", invoke_max_json_depth)};
  }
  return ok_status();
}

Status invoke_check_json_depth(std::string_view text) {
  JsonDepthScan scan;
  return invoke_json_depth_feed(scan, text);
}

std::variant<float, ArgError> invoke_read_f32(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (auto* e = std::get_if<ArgError>(&found)) return std::move(*e);
  const json& v = *std::get<const json*>(found);
  switch (v.type()) {
    case json::value_t::number_unsigned:
      return static_cast<float>(v.get<std::uint64_t>());
    case json::value_t::number_integer:
      return static_cast<float>(v.get<std::int64_t>());
    case json::value_t::number_float:
      return nearest_f32(v.get<double>());
    default:
      return arg_error(inv, key, fmt::format("invalid type: {}, expected f32", describe_found(v)));
  }
}

std::variant<std::string, ArgError> invoke_read_string(const Invocation& inv, const char* key) {
  auto found = find_arg(inv, key);
  if (auto* e = std::get_if<ArgError>(&found)) return std::move(*e);
  const json& v = *std::get<const json*>(found);
  if (v.is_string()) return v.get<std::string>();
  return arg_error(inv, key, fmt::format("invalid type: {}, expected a string", describe_found(v)));
}
