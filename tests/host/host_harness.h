// Helpers of the host tests: a host in this process on the default main context (under
// xvfb-run), waiting on the loop, and page scripts run with their result as JSON.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/app.h"
#include "support/test_env.h"

// Gives the web view's profile and the engine log folders of their own to this process.
inline void harness_private_dirs() {
  const std::string dir = use_private_tmpdir();
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
}

// Runs the main loop until `done` holds or `seconds` pass; tells which. Sleeps in the loop
// between events; a tick wakes it to look at the clock.
// Where a test keeps a picture for a person to look at: `artifacts/` beside the test program,
// whatever folder it runs from (a program run whole from / must not write there).
inline std::string harness_artifact(const std::string& name) {
  const std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "artifacts";
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

inline bool harness_wait(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

inline WebKitWebView* harness_view(HostApp& app, const std::string& label) {
  HostWindow* w = host_window_find(app, label);
  return w ? WEBKIT_WEB_VIEW(w->web_view) : nullptr;
}

// Runs `body` as an async function in the page's top frame; answers {"ok": value} or
// {"err": value} as the page saw them, or {"host_error": text} when the script itself failed.
inline nlohmann::json harness_js(HostApp& app, const std::string& label, const std::string& body,
                                 double seconds = 30) {
  struct Out {
    bool done = false;
    std::string text;
  };
  // Shared with the callback, which may come after a time-out here.
  auto out = std::make_shared<Out>();
  const std::string wrapped =
      "try { const v = await (async () => { " + body +
      " })(); return JSON.stringify({ok: v === undefined ? null : v}); } catch (e) { return "
      "JSON.stringify({err: (e instanceof Error) ? String(e) : e}); }";
  webkit_web_view_call_async_javascript_function(
      harness_view(app, label), wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Out>> holder(static_cast<std::shared_ptr<Out>*>(data));
        Out* o = holder->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          o->text = nlohmann::json{{"host_error", error ? error->message : "unknown"}}.dump();
          if (error) g_error_free(error);
        } else {
          char* s = jsc_value_to_string(value);
          o->text = s ? s : "null";
          g_free(s);
          g_object_unref(value);
        }
        o->done = true;
      },
      new std::shared_ptr<Out>(out));
  if (!harness_wait([&] { return out->done; }, seconds))
    return nlohmann::json{{"host_error", "timed out"}};
  return nlohmann::json::parse(out->text, nullptr, false);
}

// Waits until the window's page of the application origin has loaded and its scripts ran.
inline bool harness_wait_loaded(HostApp& app, const std::string& label, double seconds = 60) {
  WebKitWebView* view = harness_view(app, label);
  if (view == nullptr) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto left = [&] {
    return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
  };
  while (left() > 0) {
    if (!harness_wait([&] { return !webkit_web_view_is_loading(view); }, left())) return false;
    nlohmann::json r = harness_js(
        app, label, "return document.readyState === 'complete' && location.protocol === 'app:';",
        10);
    if (r.value("ok", nlohmann::json(false)) == true) return true;
    harness_wait([] { return false; }, 0.05);
  }
  return false;
}
