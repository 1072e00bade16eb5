// Helpers for the command bridge tests: a responder that records every answer, a poster that
// keeps the posted messages instead of handing them to the engine, and a one-call dispatch.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/engine_message.h"
#include "host/invoke.h"
#include "lib/commands.h"
#include "lib/dispatcher.h"

struct Answers {
  int count = 0;
  bool ok = false;
  std::string ok_text;  // JSON text of a success
  nlohmann::json err;   // value of a failure
  std::string err_text() const { return err.is_string() ? err.get<std::string>() : err.dump(); }
};

struct Dispatched {
  bool handled = false;
  Answers answers;
};

inline InvokeResponder recording_responder(Answers& a) {
  return InvokeResponder{
      [&a](std::string text) {
        ++a.count;
        a.ok = true;
        a.ok_text = std::move(text);
      },
      [&a](nlohmann::json err) {
        ++a.count;
        a.ok = false;
        a.err = std::move(err);
      },
  };
}

inline Dispatched dispatch(const std::string& name, InvokeArgs args) {
  Dispatched d;
  d.handled = command_dispatcher(Invocation{name, std::move(args), recording_responder(d.answers)});
  return d;
}

inline Dispatched dispatch_json(const std::string& name, const std::string& args_json) {
  return dispatch(name, nlohmann::json::parse(args_json));
}

// Messages posted while a test routes posts here; answers success like a running engine.
inline std::vector<EngineMessage>& posted() {
  static std::vector<EngineMessage> messages;
  return messages;
}

inline Status record_post(EngineMessage m) {
  posted().push_back(std::move(m));
  return ok_status();
}

inline void route_posts_to_test() {
  posted().clear();
  commands_set_poster(record_post);
}
