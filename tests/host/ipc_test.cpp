// The command channel seen from the page: answers, errors, and the refusals that happen before
// any handler runs.
#include "host/ipc.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/app.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

int handler_calls = 0;
int echo_x_calls = 0;  // the page itself never sends echo_x

// Echoes its name and arguments; knows every name that starts with "echo". "echo_reject..."
// fails with its own name; "echo_drop..." is let go unanswered.
bool echo_handler(Invocation inv) {
  ++handler_calls;
  if (inv.command == "echo_x") ++echo_x_calls;
  if (inv.command.rfind("echo", 0) != 0) return false;
  if (inv.command == "echo_fail") {
    inv.responder.reject(nlohmann::json("it failed"));
    return true;
  }
  if (inv.command.rfind("echo_reject", 0) == 0) {
    inv.responder.reject(nlohmann::json(inv.command));
    return true;
  }
  if (inv.command.rfind("echo_drop", 0) == 0) return true;
  nlohmann::json args = std::holds_alternative<nlohmann::json>(inv.args)
                            ? std::get<nlohmann::json>(inv.args)
                            : nlohmann::json("bytes");
  inv.responder.resolve(nlohmann::json{{"command", inv.command}, {"args", args}}.dump());
  return true;
}

// A field of /proc/self/status in KiB, e.g. "VmHWM:" (the peak resident size).
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

class IpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_private_dirs();
    HostBuilder b = host_builder_default();
    host_builder_invoke_handler(b, echo_handler);
    auto started = host_app_start(std::move(b), build_app_context(asset_table_embedded()));
    ASSERT_TRUE(started.ok()) << started.error();
    app = std::move(started.value());
    ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  }
  std::unique_ptr<HostApp> app;
};

TEST_F(IpcTest, PageCommandsReachTheHandlerAndItsAnswerSettlesThePromise) {
  nlohmann::json r = harness_js(
      *app, "main", "return await window.__QUENVAR_HOST__.core.invoke('echo_x', {a: 1});");
  EXPECT_EQ(r, (nlohmann::json{{"ok", {{"command", "echo_x"}, {"args", {{"a", 1}}}}}})) << r.dump();
  r = harness_js(*app, "main",
                 "return await window.__QUENVAR_HOST__.core.invoke('echo_fail', {});");
  EXPECT_EQ(r, (nlohmann::json{{"err", "it failed"}})) << r.dump();
  r = harness_js(*app, "main",
                 "return await window.__QUENVAR_HOST__.core.invoke('native_foo', {});");
  EXPECT_EQ(r, (nlohmann::json{{"err", "Command native_foo not found"}})) << r.dump();
}

// Names from the page are bytes after percent-decoding; those that are not UTF-8 come back
// with U+FFFD in every answer that echoes them, and the program goes on.
TEST_F(IpcTest, NamesThatAreNotUtf8AreEchoedWithReplacementCharacters) {
  struct Case {
    const char* path;
    const char* body;
    int status;
    std::string answer;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"%FF", "{}", 400, "Command " + fffd + " not found"},
      {"native_%FFpanic%C3", "{}", 400, "Command native_" + fffd + "panic" + fffd + " not found"},
      {"%FF", "{", 403, "invalid JSON arguments for command " + fffd},
      {"plugin:%FF", "{}", 403, "Command plugin:" + fffd + " not allowed"},
      {"plugin:app|%FF", "{}", 403, "Command plugin:app|" + fffd + " not allowed"},
      {"echo_reject%FF", "{}", 400, "echo_reject" + fffd},
      {"echo_drop%FF", "{}", 500, "Command echo_drop" + fffd + " was dropped without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string script = "const r = await fetch('ipc://localhost/" + std::string(c.path) +
                               "', {method: 'POST', body: '" + c.body +
                               "', headers: {'Content-Type': 'application/json', "
                               "'Quenvar-Invoke-Key': '" +
                               app->invoke_key +
                               "'}}); return {status: r.status, body: await r.text()};";
    nlohmann::json r = harness_js(*app, "main", script);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["status"], c.status) << r.dump();
    EXPECT_EQ(nlohmann::json::parse(r["ok"]["body"].get<std::string>(), nullptr, false),
              nlohmann::json(c.answer))
        << r.dump();
  }
  nlohmann::json r = harness_js(
      *app, "main", "return await window.__QUENVAR_HOST__.core.invoke('echo_x', {a: 1});");
  EXPECT_EQ(r, (nlohmann::json{{"ok", {{"command", "echo_x"}, {"args", {{"a", 1}}}}}})) << r.dump();
}

// Posts `body_js` (a page expression) to ipc://localhost/echo_x; {status, body} as the page
// saw them.
nlohmann::json post_body(HostApp& app, const std::string& body_js, const char* content_type) {
  return harness_js(
      app, "main",
      "const r = await fetch('ipc://localhost/echo_x', {method: 'POST', body: " + body_js +
          ", headers: {'Content-Type': '" + content_type + "', 'Quenvar-Invoke-Key': '" +
          app.invoke_key + "'}}); return {status: r.status, body: await r.text()};",
      120);
}

// JSON never holds a raw NUL: the parser would stop at one and pass over what follows, so a
// body with one is not JSON. A bytes payload is raw and may hold any byte.
TEST_F(IpcTest, AJsonBodyWithANulByteIsNotJsonWhileBytesMayHoldOne) {
  struct Case {
    const char* what;
    std::string body_js;
    const char* content_type;
    int status;
    nlohmann::json answer;
  };
  const nlohmann::json not_json = "invalid JSON arguments for command echo_x";
  const std::vector<Case> cases = {
      {"text after a NUL", R"('{"a": 1}\0junk')", "application/json", 403, not_json},
      {"a NUL alone after the value", R"('{"a": 1}\0')", "application/json", 403, not_json},
      {"a NUL inside a string", R"('{"a": "x\0y"}')", "application/json", 403, not_json},
      {"a NUL first", R"('\0{"a": 1}')", "application/json", 403, not_json},
      {"a NUL written as an escape",
       R"('{"a": "x\\u0000y"}')",
       "application/json",
       200,
       {{"command", "echo_x"}, {"args", {{"a", std::string("x") + '\0' + "y"}}}}},
      {"bytes holding NULs",
       "new Uint8Array([123, 125, 0, 106, 0])",
       "application/octet-stream",
       200,
       {{"command", "echo_x"}, {"args", "bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const nlohmann::json r = post_body(*app, c.body_js, c.content_type);
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    EXPECT_EQ(r["ok"]["status"], c.status) << r.dump();
    EXPECT_EQ(nlohmann::json::parse(r["ok"]["body"].get<std::string>(), nullptr, false), c.answer)
        << r.dump();
  }
}

// A body of exactly the bound is read; one byte more is refused, naming the command and the
// bound, and the handler never sees it.
TEST_F(IpcTest, ABodyIsReadUpToTheBoundAndRefusedPastIt) {
  const std::string bound = std::to_string(ipc_max_body_bytes);
  // {"p":"xx...x"} of n bytes.
  const auto json_of = [](std::size_t n) {
    return "'{\"p\":\"' + 'x'.repeat(" + std::to_string(n - 8) + ") + '\"}'";
  };
  const auto bytes_of = [](std::size_t n) { return "new Uint8Array(" + std::to_string(n) + ")"; };
  struct Case {
    const char* what;
    std::string body_js;
    const char* content_type;
    int status;
    std::string refusal;  // empty when the handler answers
  };
  const std::vector<Case> cases = {
      {"JSON of the bound", json_of(ipc_max_body_bytes), "application/json", 200, ""},
      {"JSON one byte over", json_of(ipc_max_body_bytes + 1), "application/json", 403,
       "invalid JSON arguments for command echo_x: body larger than " + bound + " bytes"},
      {"bytes of the bound", bytes_of(ipc_max_body_bytes), "application/octet-stream", 200, ""},
      {"bytes one byte over", bytes_of(ipc_max_body_bytes + 1), "application/octet-stream", 403,
       "invalid bytes payload for command echo_x: body larger than " + bound + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int calls_before = echo_x_calls;
    const nlohmann::json r = post_body(*app, c.body_js, c.content_type);
    ASSERT_TRUE(r.contains("ok")) << r.dump().substr(0, 300);
    EXPECT_EQ(r["ok"]["status"], c.status);
    const nlohmann::json answer =
        nlohmann::json::parse(r["ok"]["body"].get<std::string>(), nullptr, false);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer["command"], "echo_x");
      EXPECT_EQ(echo_x_calls, calls_before + 1);
    } else {
      EXPECT_EQ(answer, nlohmann::json(c.refusal));
      EXPECT_EQ(echo_x_calls, calls_before) << "the handler saw a refused body";
    }
  }
}

// Bodies of 64 MiB, flat ("[{},{},...]", which once took about 2 GB and most of a minute to
// parse) and nested ("[[[..."): each is refused without being kept, so the host's peak memory
// grows little beyond what WebKit itself takes to hand over 64 MiB of plain bytes; and the
// channel goes on.
TEST_F(IpcTest, BodiesOf64MiBAreRefusedWithoutKeepingThem) {
  constexpr long kMiB = 1024;  // in KiB
  const std::string too_large_json =
      "invalid JSON arguments for command echo_x: body larger than " +
      std::to_string(ipc_max_body_bytes) + " bytes";
  // Peak growth in KiB while one body is posted, with its status and answer.
  const auto measure = [&](const std::string& body_js, const char* content_type,
                           nlohmann::json& answer) {
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
    const long before_kib = status_kib("VmRSS:");
    const nlohmann::json r = post_body(*app, body_js, content_type);
    const long growth_kib = status_kib("VmHWM:") - before_kib;
    // The status and the answer; a long answer (a body taken as fine) only by its size.
    if (!r.contains("ok")) {
      answer = r;
    } else {
      const std::string text = r["ok"]["body"].get<std::string>();
      nlohmann::json said = nlohmann::json::parse(text, nullptr, false);
      if (text.size() > 1000) said = "an answer of " + std::to_string(text.size()) + " bytes";
      answer = {r["ok"]["status"], said};
    }
    return growth_kib;
  };
  const std::string plain_bytes = "new Uint8Array(64 << 20)";
  nlohmann::json answer;
  measure(plain_bytes, "application/octet-stream", answer);  // WebKit's first hand-over settles
  const long bytes_kib = measure(plain_bytes, "application/octet-stream", answer);
  EXPECT_EQ(answer[0], 403) << answer.dump();

  const long flat_kib =
      measure("'[' + '{},'.repeat(((64 << 20) - 4) / 3) + '{}]'", "application/json", answer);
  EXPECT_EQ(answer, nlohmann::json({403, too_large_json}));
  EXPECT_LT(flat_kib, bytes_kib + 300 * kMiB) << "peak growth in KiB; plain bytes: " << bytes_kib;

  const long deep_kib = measure("'['.repeat(64 << 20)", "application/json", answer);
  EXPECT_EQ(answer, nlohmann::json({403,
                                    "invalid JSON arguments for command echo_x: nested "
                                    "more than 64 levels deep"}));
  EXPECT_LT(deep_kib, bytes_kib + 300 * kMiB) << "peak growth in KiB; plain bytes: " << bytes_kib;

  const nlohmann::json r = harness_js(
      *app, "main", "return await window.__QUENVAR_HOST__.core.invoke('echo_x', {a: [[1]]});");
  EXPECT_EQ(r, (nlohmann::json{{"ok", {{"command", "echo_x"}, {"args", {{"a", {{1}}}}}}}}))
      << r.dump();
}

}  // namespace
