#include "host/script_api.h"

#include <nlohmann/json.hpp>

namespace {

constexpr std::string_view core_script = R"JS((function (KEY) {
  "use strict";
  if (window.__QUENVAR_HOST__) return;
  const channels = new Map();
  let nextChannel = 1;

  // Messages the host sends for a command in progress (download progress and the like).
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (!channel) return;
    try { channel.onmessage(message); } catch (e) { console.error(e); }
  }

  // Calls a command; resolves with its JSON answer, rejects with its error value.
  async function invoke(cmd, args) {
    if (args === undefined) args = {};
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
      method: "POST",
      body: bytes ? args : JSON.stringify(args),
      headers: {
        "Content-Type": bytes ? "application/octet-stream" : "application/json",
        "Quenvar-Invoke-Key": KEY,
      },
    });
    const text = await response.text();
    let value = null;
    if (text.length) {
      try { value = JSON.parse(text); } catch (e) { value = text; }
    }
    if (response.ok) return value;
    throw value;
  }

  const host = {};
  Object.defineProperty(host, "core", { value: Object.freeze({ invoke, Channel }), enumerable: true });
  Object.defineProperty(host, "__deliver", { value: deliver });
  Object.defineProperty(window, "__QUENVAR_HOST__", { value: host });
})(__QS_INVOKE_KEY__);
)JS";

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

std::string script_api_core() {
  return std::string(core_script);
}

std::string script_api_updater() {
  return std::string(updater_script);
}

std::string script_api_with_key(std::string script, std::string_view invoke_key) {
  constexpr std::string_view placeholder = "__QS_INVOKE_KEY__";
  const std::string key = nlohmann::json(std::string(invoke_key)).dump();
  for (std::size_t pos = script.find(placeholder); pos != std::string::npos;
       pos = script.find(placeholder, pos + key.size())) {
    script.replace(pos, placeholder.size(), key);
  }
  return script;
}
