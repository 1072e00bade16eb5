// A host plugin: a named module whose commands the page calls as "plugin:<name>|<command>".
// The host checks the grant list before a plugin sees a call.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "host/context.h"
#include "host/invoke.h"

// Sends one message to a page Channel (its id as the page passed it, "__CHANNEL__:<n>").
// Callable from any thread; messages of one channel reach the page in the order sent.
struct ChannelSink {
  std::function<void(const std::string& channel, nlohmann::json message)> send;
};

// Handles one call with `inv.command` holding the plugin's own command name (no prefix). The
// plugin finds its settings in the context's plugin settings under its name. Answers the call,
// now or later from any thread, and returns true; false for an unknown command, which the
// host then answers "Command {} not found".
using PluginHandler =
    std::function<bool(const AppContext& context, Invocation inv, ChannelSink channels)>;

struct Plugin {
  std::string name;
  PluginHandler handler;
};
