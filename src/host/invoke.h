// One page call as the framework hands it to a command handler, and the framework's readers
// for its arguments. The responder settles the page's pending call exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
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

// Argument readers: the value, or the JSON error value (a string holding the
// "invalid args `{key}` for command `{name}`: {reason}" text). They never answer the call.
struct ArgError {
  nlohmann::json value;
};
std::variant<float, ArgError> invoke_read_f32(const Invocation& inv, const char* key);
std::variant<std::string, ArgError> invoke_read_string(const Invocation& inv, const char* key);
