// What the host refuses before any command runs: other origins, frames without the script API,
// other windows, host commands outside the grants; and the navigation, new-window and inline
// script policies of the page.
#include <gtest/gtest.h>

#include "host_harness.h"
#include "lib/app_context.h"
#include "lib/asset_table.h"

namespace {

// Both handlers count in globals, which outlive a single test; SetUp therefore sets them back to
// zero before each host starts.
int program_calls = 0;
int plugin_calls = 0;

// The page's own polling also arrives here; only the tests' "echo" calls are counted.
bool counting_handler(Invocation inv) {
  // Returning false leaves the command unhandled, which the page sees as "Command nothing-here not
  // found" in the spy test below.
  if (inv.command != "echo") return false;
  ++program_calls;
  // The answer is given as JSON text, so a string needs its own quotes inside the literal.
  inv.responder.resolve("\"echoed\"");
  return true;
}

Plugin counting_updater() {
  return Plugin{"updater", [](const AppContext& context, Invocation inv, ChannelSink) {
                  // The settings come from the context the host was started with, so the endpoint
                  // in the answer shows that the plugin was handed its own section.
                  const nlohmann::json& settings = context.plugin_settings.at("updater");
                  // The arguments are a variant; get_if gives null when they are not JSON, and
                  // such a call is answered but not counted.
                  const auto* args = std::get_if<nlohmann::json>(&inv.args);
                  if (args != nullptr && args->contains("probe"))
                    ++plugin_calls;  // not the page's own check
                  // Every command is answered, whatever its name. A refused command can therefore
                  // only have been stopped before it got here.
                  inv.responder.resolve(nlohmann::json{{"command", inv.command},
                                                       {"endpoint", settings["endpoints"][0]}}
                                            .dump());
                  return true;
                }};
}

// Starts a whole host with the embedded pages for each test and runs scripts in its windows. The
// tests compare what the page gets back with the two counters, which tell whether a request got
// past the host's checks.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_private_dirs();
    program_calls = plugin_calls = 0;
    HostBuilder b = host_builder_default();
    host_builder_invoke_handler(b, counting_handler);
    host_builder_plugin(b, counting_updater());
    AppContext context = build_app_context(asset_table_embedded());
    // The last point at which a derived fixture can change the context, because the next statement
    // moves it into the host. The override is reached because SetUp runs on the fully built
    // object; from a constructor it would not be.
    configure(context);
    auto started = host_app_start(std::move(b), std::move(context));
    ASSERT_TRUE(started.ok()) << started.error();
    app = std::move(started.value());
    // The tests call the script API straight away, so the main page has to be loaded before any of
    // them begins.
    ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  }
  virtual void configure(AppContext&) {}
  // Runs the body as an async function in the labelled window, so it may use await and return. The
  // result is an object with "ok" holding the returned value or "err" holding what was thrown.
  nlohmann::json js(const std::string& body, const std::string& label = "main") {
    return harness_js(*app, label, body);
  }
  std::unique_ptr<HostApp> app;
};

// Builds the script body for one command, with the probe argument that the updater plugin counts
// by. The pointer refers to a static string that the next call overwrites, so use each result
// before asking for another, as passing it straight to js() does.
const char* invoke_js(const char* command) {
  static std::string s;
  s = std::string("return await window.__QUENVAR_HOST__.core.invoke('") + command +
      "', {probe: 1});";
  return s.c_str();
}

TEST_F(SecurityTest, GrantedUpdaterCommandReachesItsPluginWithItsSettings) {
  nlohmann::json r = js(invoke_js("plugin:updater|check"));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The plugin gets the bare command name, without the "plugin:updater|" prefix that the page
  // sends.
  EXPECT_EQ(r["ok"]["command"], "check");
  EXPECT_EQ(r["ok"]["endpoint"],
            build_app_context(asset_table_embedded()).plugin_settings["updater"]["endpoints"][0]);
  EXPECT_EQ(plugin_calls, 1);
}

TEST_F(SecurityTest, GrantedAppModuleCommandsAnswerTheApplicationsIdentity) {
  // An "ok" of null is a granted command that has nothing to report, which is different from a
  // refusal: that would come back under "err". The version is spelled out here, so it has to
  // change along with the application's.
  struct Case {
    const char* command;
    nlohmann::json answer;
  } cases[] = {
      {"plugin:app|name", {{"ok", "Quenvar Synth"}}},
      {"plugin:app|version", {{"ok", "1.0.19"}}},
      {"plugin:app|supports_multiple_windows", {{"ok", true}}},
      {"plugin:app|bundle_type", {{"ok", nullptr}}},
      {"plugin:app|register_listener", {{"ok", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(js(invoke_js(c.command)), c.answer) << c.command;
}

TEST_F(SecurityTest, HostCommandsOutsideTheGrantsAreRefused) {
  // The list mixes modules without a plugin in this fixture with the updater, which is registered.
  // For "uninstall" the zero plugin_calls below is the real proof: the plugin would have answered
  // and counted it.
  for (const char* cmd : {"plugin:window|set_title", "plugin:window|set_size",
                          "plugin:updater|uninstall", "plugin:shell|open"}) {
    nlohmann::json r = js(invoke_js(cmd));
    EXPECT_EQ(r, (nlohmann::json{{"err", std::string("Command ") + cmd + " not allowed"}}))
        << r.dump();
  }
  EXPECT_EQ(plugin_calls, 0);
  EXPECT_EQ(program_calls, 0);
}

TEST_F(SecurityTest, SecondWindowWithAnotherLabelIsRefusedEverything) {
  // It loads the same index.html from the same origin, so only the label tells this window from
  // the main one.
  WindowSettings second{"second", "index.html", "second", 400, 300, 0, 0, true};
  ASSERT_TRUE(host_window_open(*app, second).ok());
  ASSERT_TRUE(harness_wait_loaded(*app, "second"));
  // One command that the main window is granted and one of the program's own, so the window check
  // is seen to come before both routes. Its message differs from the "not allowed" of a missing
  // grant.
  for (const char* cmd : {"plugin:updater|check", "echo"}) {
    nlohmann::json r = js(invoke_js(cmd), "second");
    EXPECT_EQ(r, (nlohmann::json{
                     {"err", "command refused: the request does not come from the main window"}}))
        << r.dump();
  }
  EXPECT_EQ(plugin_calls, 0);
  EXPECT_EQ(program_calls, 0);
  // The same command still works from the main window, so opening the second one has not shut out
  // the first.
  EXPECT_TRUE(js(invoke_js("plugin:updater|check")).contains("ok"));
  EXPECT_EQ(plugin_calls, 1);
}

TEST_F(SecurityTest, FramesWithoutTheScriptApiCannotCall) {
  // A same-origin frame gets no script API, so its requests lack the invoke key.
  nlohmann::json r = js(R"JS(
    const f = document.createElement("iframe");
    document.body.appendChild(f);
    await new Promise((ok) => setTimeout(ok, 200));
    const api = f.contentWindow.__QUENVAR_HOST__;
    const resp = await f.contentWindow.fetch("ipc://localhost/echo", { method: "POST", body: "{}",
      headers: { "Content-Type": "application/json", "Quenvar-Invoke-Key": "guessed" } });
    return { api: api === undefined ? "none" : "present", status: resp.status, text: await resp.json() };
  )JS");
  // The three values separate the causes: the frame has no API object, its hand-made request did
  // reach the host, and the host turned it down for the key, not for the window or the grants.
  EXPECT_EQ(r["ok"]["api"], "none") << r.dump();
  EXPECT_EQ(r["ok"]["status"], 403) << r.dump();
  EXPECT_EQ(r["ok"]["text"],
            "command refused: the request does not come from the application's script API");
  EXPECT_EQ(program_calls, 0);
}

// The spies go in after the page has loaded, so the script API must already hold its own
// references to the built-ins. The script saves the originals it needs first, because logging
// through a replaced function would call the spy again. The getters on Object.prototype catch
// lookups that fall through from a plain options object, such as a missing "signal". All
// replacements are undone before the recorded values are searched for the key.
TEST_F(SecurityTest, PageScriptsThatReplaceBuiltInsNeverSeeTheInvokeKey) {
  // Every built-in the command call could use is replaced by a spy that records what it is
  // handed; the calls must still work and no spy may see the key.
  std::string body = R"JS(
    const KEY = KEY_TEXT;
    const apply = Reflect.apply, own = Reflect.ownKeys, describe = Object.getOwnPropertyDescriptor;
    const define = Object.defineProperty, entries = Headers.prototype.entries;
    const OrigHeaders = Headers, OrigRequest = Request, push = Array.prototype.push;
    const seen = [], undo = [];
    const keep = (name, values) => { for (const v of values) apply(push, seen, [[name, v]]); };
    const replace = (obj, name, make) => {
      const before = describe(obj, name);
      undo.push(() => before ? define(obj, name, before) : delete obj[name]);
      define(obj, name, { ...make(before), configurable: true });
    };
    const spy = (obj, name) => replace(obj, name, (before) => ({ writable: true,
      value: function (...args) { keep(name, [this, ...args]);
        return new.target ? Reflect.construct(before.value, args, new.target) : apply(before.value, this, args); } }));
    const getter = (obj, name) => replace(obj, name, (before) => ({
      get() { keep(name, [this]); return before && before.get ? apply(before.get, this, []) : undefined; } }));
    for (const [obj, names] of [
        [window, ["fetch", "Headers", "Request", "encodeURIComponent"]],
        [JSON, ["stringify", "parse"]], [Reflect, ["apply", "construct"]],
        [Promise, ["resolve", "reject", "all"]], [Promise.prototype, ["then", "catch", "finally"]],
        [Response.prototype, ["json", "text", "arrayBuffer", "clone"]],
        [Headers.prototype, ["append", "set", "get", "forEach"]],
        [Function.prototype, ["call", "apply", "bind"]], [Object, ["assign", "freeze", "keys", "entries", "create"]],
        [String.prototype, ["concat", "toString", "valueOf"]], [ArrayBuffer, ["isView"]]])
      for (const name of names) spy(obj, name);
    for (const [obj, names] of [[Response.prototype, ["ok", "status", "headers", "body"]],
        [Object.prototype, ["headers", "method", "body", "signal", "mode", "credentials", "integrity",
                            "keepalive", "priority", "redirect", "referrer", Symbol.iterator, "then", "toJSON"]]])
      for (const name of names) getter(obj, name);

    const core = window.__QUENVAR_HOST__.core;
    let answers;
    try {
      answers = [await core.invoke("echo", { probe: 1 }), await core.invoke("echo", new Uint8Array([1, 2])),
                 await core.invoke("nothing-here").then(() => "resolved", (e) => e)];
    } finally {
      for (const u of undo.reverse()) u();
    }
    // Which spies saw the key, anywhere inside what they were handed.
    const leaks = new Set(), visited = new Set();
    const look = (name, v, depth) => {
      if (typeof v === "string") { if (v.includes(KEY)) leaks.add(name); return; }
      if ((typeof v !== "object" && typeof v !== "function") || v === null || depth > 4 || visited.has(v)) return;
      visited.add(v);
      if (v instanceof OrigHeaders) { for (const e of apply(entries, v, [])) look(name, e, depth + 1); return; }
      if (v instanceof OrigRequest) look(name, v.headers, depth + 1);
      for (const k of own(v)) { const d = describe(v, k); if (d && "value" in d) look(name, d.value, depth + 1); }
    };
    for (const [name, v] of seen) { visited.clear(); look(String(name), v, 0); }
    return { answers, leaks: [...leaks] };
  )JS";
  // Dumping the key as JSON yields a quoted, escaped literal that is valid JavaScript. The 8 is
  // the length of the placeholder and must change with it.
  body.replace(body.find("KEY_TEXT"), 8, nlohmann::json(app->invoke_key).dump());
  nlohmann::json r = js(body);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["leaks"], nlohmann::json::array()) << r.dump();
  // The three calls cover JSON arguments, raw bytes and a rejection, so the key is looked for on
  // each of these paths while the answers prove that the calls still worked.
  EXPECT_EQ(r["ok"]["answers"],
            (nlohmann::json{"echoed", "echoed", "Command nothing-here not found"}))
      << r.dump();
  // Only the two echo calls count; the unknown command was passed on by the handler.
  EXPECT_EQ(program_calls, 2);
}

// Without a served policy, so that a frame's own inline script runs.
class SecurityWithoutPolicyTest : public SecurityTest {
  // Takes effect because SetUp calls it before the host starts. With the policy in place, the
  // frame's inline script would not run and the origin check would never be reached.
  void configure(AppContext& c) override { c.csp.clear(); }
};

TEST_F(SecurityWithoutPolicyTest, RequestsFromAnotherOriginAreRefusedEvenWithTheKey) {
  // A sandboxed frame has an opaque origin; it is handed the real key to show the origin check.
  const std::string script =
      "const r = await fetch('ipc://localhost/echo', {method: 'POST', body: '{}', headers: "
      "{'Content-Type': "
      "'application/json', 'Quenvar-Invoke-Key': '" +
      app->invoke_key +
      "'}}).then((x) => x.status, (e) => 'failed'); parent.postMessage(String(r), '*');";
  std::string body = R"JS(
    const got = new Promise((ok) => window.addEventListener("message", (e) => ok(e.data)));
    const f = document.createElement("iframe");
    f.sandbox = "allow-scripts";
    f.srcdoc = "<script>(async () => {" + SCRIPT + "})();</scr" + "ipt>";
    document.body.appendChild(f);
    return await Promise.race([got, new Promise((ok) => setTimeout(() => ok("no answer"), 5000))]);
  )JS";
  // The search is case-sensitive, so it skips the lower-case "<script>" in the body and finds the
  // placeholder. The dump wraps the script in double quotes, which is why the script itself uses
  // single ones.
  body.replace(body.find("SCRIPT"), 6, nlohmann::json(script).dump());
  nlohmann::json r = js(body);
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  // The frame either reads the 403 or has its fetch rejected because it may not read the reply.
  // "no answer" matches neither, so a frame whose script never ran fails the test instead of
  // passing it by accident.
  EXPECT_TRUE(r["ok"] == "403" || r["ok"] == "failed") << r.dump();
  EXPECT_EQ(program_calls, 0);
}

TEST_F(SecurityTest, NavigationLeavesNotTheApplicationOriginAndOpensNoWindows) {
  WebKitWebView* view = harness_view(*app, "main");
  // Each target is tried from the host side through the view and from the page through
  // location.href, as the two start a navigation in different ways.
  webkit_web_view_load_uri(view, "https://www.example.com/");
  js("location.href = 'http://example.org/'; return 1;");
  // Nor a local file, which a dropped file or a link could name.
  webkit_web_view_load_uri(view, "file:///etc/hostname");
  js("location.href = 'file:///etc/passwd'; return 1;");
  // The second address is the application's own page: new windows are refused whatever their
  // origin.
  nlohmann::json opened =
      js("const w = window.open('https://example.net/'); const w2 = window.open('/privacy.html'); "
         "return [w === null, w2 === null];");
  // The condition never holds, so this just keeps the main loop going for the full time and gives
  // a wrongly allowed navigation the chance to show.
  harness_wait([] { return false; }, 1.0);
  EXPECT_EQ(opened["ok"], nlohmann::json::array({true, true})) << opened.dump();
  // rfind with position 0 is a prefix test: the result is 0 only if the address begins with the
  // application's origin.
  EXPECT_EQ(std::string(webkit_web_view_get_uri(view)).rfind("app://localhost/", 0), 0u)
      << webkit_web_view_get_uri(view);
  EXPECT_EQ(app->windows.size(), 1u);

  // A frame of another origin never gets its document: it stays on the empty same-origin one.
  nlohmann::json frame = js(R"JS(
    const f = document.createElement("iframe");
    f.src = "https://www.example.com/";
    document.body.appendChild(f);
    await new Promise((ok) => setTimeout(ok, 1000));
    return f.contentWindow.location.href;
  )JS");
  // The parent can read this address only while the frame is same-origin. Had the other site's
  // document loaded, reading href would throw and the result would hold "err".
  EXPECT_EQ(frame, (nlohmann::json{{"ok", "about:blank"}})) << frame.dump();

  // Within the origin, navigation works and the script API is there before the page's scripts.
  js("location.href = '/privacy.html'; return 1;");
  // The address is awaited first, so that the load check after it is about the new page and not
  // the one being left.
  ASSERT_TRUE(harness_wait(
      [&] { return std::string(webkit_web_view_get_uri(view)) == "app://localhost/privacy.html"; },
      10));
  ASSERT_TRUE(harness_wait_loaded(*app, "main"));
  EXPECT_EQ(js("return typeof window.__QUENVAR_HOST__.core.invoke + typeof "
               "window.__QUENVAR_HOST__.updater.check;"),
            (nlohmann::json{{"ok", "functionfunction"}}));
}

TEST_F(SecurityTest, InlineScriptWithoutNonceOrHashDoesNotRun) {
  // Tries two inline forms, a script element and an event handler attribute on an image that fails
  // to load. The last value checks that a page global is still there, so the policy has not simply
  // stopped every script.
  nlohmann::json r = js(R"JS(
    const s = document.createElement("script");
    s.textContent = "window.__injectedRan = true;";
    document.body.appendChild(s);
    const t = document.createElement("div");
    t.innerHTML = "<img src=x onerror='window.__handlerRan = true'>";
    document.body.appendChild(t);
    await new Promise((ok) => setTimeout(ok, 300));
    return [window.__injectedRan === true, window.__handlerRan === true, typeof qsInvoke];
  )JS");
  EXPECT_EQ(r, (nlohmann::json{{"ok", {false, false, "function"}}})) << r.dump();
}

}  // namespace
