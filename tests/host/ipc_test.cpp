// The command channel seen from the page: answers, errors, and the refusals that happen before
// any handler runs.
#include <gtest/gtest.h>

#include <fstream>

#include "host/app.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

int handler_calls = 0;

// Echoes its name and arguments; knows every name that starts with "echo". "echo_reject..."
// fails with its own name; "echo_drop..." is let go unanswered.
bool echo_handler(Invocation inv) {
  ++handler_calls;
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

// The largest body the channel reads, all of it "[": refused before anything is built, while
// the host's memory stays near what a body of that size costs anyway, and the channel goes on.
TEST_F(IpcTest, ABodyNestedTooDeepIsRefusedWithoutBuildingIt) {
  auto post = [&](const char* content_type) {
    return harness_js(*app, "main",
                      "const r = await fetch('ipc://localhost/echo_x', {method: 'POST', body: "
                      "'['.repeat(64 << 20), headers: {'Content-Type': '" +
                          std::string(content_type) + "', 'Quenvar-Invoke-Key': '" +
                          app->invoke_key +
                          "'}}); return {status: r.status, body: await r.text()};");
  };
  // WebKit itself holds copies of a body while it hands it over: the bound below is on top of
  // that, so first the same bytes go through as a bytes payload, which is read but not parsed.
  nlohmann::json r = post("application/octet-stream");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["status"], 200);
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from the current size
  const long before_kib = status_kib("VmRSS:");
  r = post("application/json");
  const long growth_kib = status_kib("VmHWM:") - before_kib;
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["status"], 403);
  EXPECT_EQ(nlohmann::json::parse(r["ok"]["body"].get<std::string>(), nullptr, false),
            "invalid JSON arguments for command echo_x: nested more than 64 levels deep");
  EXPECT_LT(growth_kib, 100 * 1024) << "peak growth in KiB";
  r = harness_js(*app, "main",
                 "return await window.__QUENVAR_HOST__.core.invoke('echo_x', {a: [[1]]});");
  EXPECT_EQ(r, (nlohmann::json{{"ok", {{"command", "echo_x"}, {"args", {{"a", {{1}}}}}}}}))
      << r.dump();
}

}  // namespace
