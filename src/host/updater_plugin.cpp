#include "host/updater_plugin.h"

#include <fmt/format.h>

Plugin updater_plugin() {
  Plugin p;
  p.name = "updater";
  p.handler = [](const AppContext&, Invocation inv, ChannelSink) {
    static constexpr std::string_view commands[] = {"check", "download", "install", "download_and_install"};
    for (auto c : commands) {
      if (inv.command == c) {
        // The update engine arrives separately; until then no update is ever offered.
        if (inv.command == "check") {
          inv.responder.resolve("null");
        } else {
          inv.responder.reject(nlohmann::json("no update is available"));
        }
        return true;
      }
    }
    return false;
  };
  return p;
}
