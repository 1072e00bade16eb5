// One page call as the framework hands it to a command handler, and the framework's readers
// for its arguments. The responder settles the page's pending call exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/result.h"

struct InvokeResponder {
  std::function<void(std::string json_text)> resolve;  // success: a JSON text
  std::function<void(nlohmann::json error)> reject;    // failure: a JSON value
};

// A JSON value (the page sends an object) or, for a call that carries a byte buffer, raw bytes.
using InvokeArgs = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string command;
  InvokeArgs args;
  InvokeResponder responder;
};

// A command handler answers the call and returns true, or returns false, unanswered, for a
// name it does not know; the framework then answers "Command {} not found".
using CommandHandler = bool (*)(Invocation invocation);

// The JSON text of an answer. Answers echo text from the page (command names) and from the
// system (paths, device names); bytes that are not UTF-8 become U+FFFD instead of an exception.
std::string answer_json_text(const nlohmann::json& value);

// Arguments are flat objects, yet a JSON parse builds every level it meets and copying or
// writing a value recurses once per level, so a text nested deeper than this is refused unparsed.
inline constexpr int invoke_max_json_depth = 64;

// How deep a JSON text fed in pieces has nested so far. The scan keeps nothing of the text, so a
// text of any size costs no memory, and stops at the first level too deep. Brackets inside
// strings do not count; a text that is not JSON may pass and is left to the parser.
struct JsonDepthScan {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;  // the byte before was the backslash of an escape
};

// Fails with "nested more than 64 levels deep" once the arrays and objects fed so far nest
// deeper than invoke_max_json_depth, and keeps failing after that.
Status invoke_json_depth_feed(JsonDepthScan& scan, std::string_view piece);

// The same for a whole text.
Status invoke_check_json_depth(std::string_view text);

// Argument readers: the value, or the JSON error value (a string holding the
// "invalid args `{key}` for command `{name}`: {reason}" text). They never answer the call.
struct ArgError {
  nlohmann::json value;
};
std::variant<float, ArgError> invoke_read_f32(const Invocation& inv, const char* key);
std::variant<std::string, ArgError> invoke_read_string(const Invocation& inv, const char* key);
