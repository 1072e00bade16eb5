// The command channel seen from the page: answers, errors, and the refusals that happen before
// any handler runs.
#include <gtest/gtest.h>

#include "host/app.h"
#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

int handler_calls = 0;

// Echoes its name and arguments; knows every name that starts with "echo".
bool echo_handler(Invocation inv) {
  ++handler_calls;
  if (inv.command.rfind("echo", 0) != 0) return false;
  if (inv.command == "echo_fail") {
    inv.responder.reject(nlohmann::json("it failed"));
    return true;
  }
  nlohmann::json args = std::holds_alternative<nlohmann::json>(inv.args)
                            ? std::get<nlohmann::json>(inv.args)
                            : nlohmann::json("bytes");
  inv.responder.resolve(nlohmann::json{{"command", inv.command}, {"args", args}}.dump());
  return true;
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

}  // namespace
