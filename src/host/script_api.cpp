/*
 * Holds the page-side JavaScript as two raw string literals and hands them out as text for
 * injection. The core script has to run first, since the updater script takes `invoke` and
 * `Channel` from the global host object and returns at once when that object is absent. A call
 * leaves the page as a POST to the ipc scheme with the key in a header, and its answer is the
 * response body; messages sent in the meantime come in through `__deliver` and are routed by
 * channel id. The key replaces a placeholder in the text before the script is run.
 */
#include "host/script_api.h"

#include <nlohmann/json.hpp>

namespace {

// The first check makes a second run in the same window do nothing, so registered channels and
// drop handlers are kept. A Channel turns into text through `toJSON`: the first one is sent as
// "__CHANNEL__:1", while `deliver` needs the bare number 1, because the Map's keys are numbers and
// "1" would find nothing. An empty answer becomes null, a body that is not JSON is passed on as
// raw text, and a status outside 200 to 299 makes `invoke` throw the value.
constexpr std::string_view core_script = R"JS((function (KEY) {
  "use strict";
  if (window.__QUENVAR_HOST__) return;
  // Everything a call touches is taken now, before any page script runs, and used only through
  // these references: a page that later replaces a built-in (fetch, JSON, a prototype's
  // method or getter) must never be handed the key or a request that carries it.
  const apply = Reflect.apply;
  const fetch = window.fetch;
  const stringify = JSON.stringify, parse = JSON.parse;
  const encode = encodeURIComponent;
  const isView = ArrayBuffer.isView;
  const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
  const bufferLength = getter(ArrayBuffer.prototype, "byteLength");
  const responseOk = getter(Response.prototype, "ok");
  const responseText = Response.prototype.text;
  const defineProperty = Object.defineProperty, freeze = Object.freeze;
  const mapGet = Map.prototype.get, mapSet = Map.prototype.set;
  const mapDelete = Map.prototype.delete, mapForEach = Map.prototype.forEach;
  const logError = console.error;
  const channels = new Map();
  const dropHandlers = new Map();
  let nextChannel = 1, nextDrop = 1;

  function isBuffer(value) {
    if (isView(value)) return true;
    try { apply(bufferLength, value, []); return true; } catch (e) { return false; }
  }

  // Messages the host sends for a command in progress (download progress and the like).
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      apply(mapSet, channels, [this.id, this]);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  function deliver(id, message) {
    const channel = apply(mapGet, channels, [id]);
    if (!channel) return;
    try { channel.onmessage(message); } catch (e) { apply(logError, console, [e]); }
  }

  // Files dropped on the window, which the host takes: `handler({paths})` for each drop.
  // Answers a function that stops the calls.
  function onFileDrop(handler) {
    if (typeof handler !== "function") throw new TypeError("onFileDrop takes a function");
    const id = nextDrop++;
    apply(mapSet, dropHandlers, [id, handler]);
    return () => { apply(mapDelete, dropHandlers, [id]); };
  }

  function dropped(paths) {
    const event = freeze({ paths: freeze(paths) });
    apply(mapForEach, dropHandlers, [(handler) => {
      try { handler(event); } catch (e) { apply(logError, console, [e]); }
    }]);
  }

  // Calls a command; resolves with its JSON answer, rejects with its error value. The request
  // objects have no prototype, so no getter a page puts on Object.prototype reads them.
  async function invoke(cmd, args) {
    if (args === undefined) args = {};
    const bytes = isBuffer(args);
    const headers = {
      __proto__: null,
      "Content-Type": bytes ? "application/octet-stream" : "application/json",
      "Quenvar-Invoke-Key": KEY,
    };
    const init = { __proto__: null, method: "POST", body: bytes ? args : stringify(args), headers };
    const response = await apply(fetch, window, ["ipc://localhost/" + encode(cmd), init]);
    const text = await apply(responseText, response, []);
    let value = null;
    if (text.length) {
      try { value = parse(text); } catch (e) { value = text; }
    }
    if (apply(responseOk, response, [])) return value;
    throw value;
  }

  const host = {};
  defineProperty(host, "core", { value: freeze({ invoke, Channel, onFileDrop }), enumerable: true });
  defineProperty(host, "__deliver", { value: deliver });
  defineProperty(host, "__drop", { value: dropped });
  defineProperty(window, "__QUENVAR_HOST__", { value: host });
})(__QS_INVOKE_KEY__);
)JS";

// `check` copies the fields of the host's answer onto the Update, and its methods later send back
// the `rid` found there, so an answer without one could not be downloaded. A download opens a new
// Channel even when no `onEvent` is given; Channel then puts in an empty function.
constexpr std::string_view updater_script = R"JS((function () {
  "use strict";
  const host = window.__QUENVAR_HOST__;
  if (!host || host.updater) return;
  const { invoke, Channel } = host.core;

  // An offered update: the manifest's facts and the handle the host keeps for it.
  class Update {
    constructor(meta) { Object.assign(this, meta); }
    download(onEvent) {
      return invoke("plugin:updater|download", { rid: this.rid, onEvent: new Channel(onEvent) });
    }
    install() { return invoke("plugin:updater|install", { rid: this.rid }); }
    downloadAndInstall(onEvent) {
      return invoke("plugin:updater|download_and_install", { rid: this.rid, onEvent: new Channel(onEvent) });
    }
  }

  // Resolves with an Update when a newer version is offered, else with null.
  async function check(options) {
    const meta = await invoke("plugin:updater|check", options || {});
    return meta ? new Update(meta) : null;
  }

  Object.defineProperty(host, "updater", { value: Object.freeze({ check, Update }), enumerable: true });
})();
)JS";

}  // namespace

// The placeholder is still in this text. Run as it is, the script would stop with a ReferenceError
// at its last line, so pass it through `script_api_with_key` first.
std::string script_api_core() {
  return std::string(core_script);
}

std::string script_api_updater() {
  return std::string(updater_script);
}

// Takes the script by value and edits that copy. A script without the placeholder, such as the
// updater's, comes back unchanged.
std::string script_api_with_key(std::string script, std::string_view invoke_key) {
  constexpr std::string_view placeholder = "__QS_INVOKE_KEY__";
  // Dumping as JSON adds the quotes and escapes: a key `a"b` becomes `"a\"b"`. The placeholder
  // therefore stands without quotes in the script.
  const std::string key = nlohmann::json(std::string(invoke_key)).dump();
  // The search goes on behind the inserted key. Starting again at `pos` would never end if the key
  // itself held the placeholder.
  for (std::size_t pos = script.find(placeholder); pos != std::string::npos;
       pos = script.find(placeholder, pos + key.size())) {
    script.replace(pos, placeholder.size(), key);
  }
  return script;
}
