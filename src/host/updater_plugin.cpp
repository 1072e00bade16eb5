/*
 * Builds a plugin whose handler, on each call, lays the context's "updater" entry over `base` and
 * hands the call to updater_handle with the program's own version and package name.
 */
#include "host/updater_plugin.h"

Plugin updater_plugin(UpdaterSettings base) {
  Plugin p;
  p.name = "updater";
  p.handler = [base = std::move(base)](const AppContext& context, Invocation inv,
                                       ChannelSink channels) {
    const nlohmann::json settings_json =
        context.plugin_settings.value("updater", nlohmann::json::object());
    Result<UpdaterSettings> settings = updater_settings_from_json(settings_json, base);
    if (!settings) {
      // With bad settings the commands are answered here with the reason, while other names still
      // return false. Keep this list in step with op_of, or a command would go unanswered.
      static constexpr std::string_view known[] = {"check", "download", "install",
                                                   "download_and_install"};
      for (auto name : known) {
        if (inv.command == name) {
          inv.responder.reject(nlohmann::json(settings.error()));
          return true;
        }
      }
      return false;
    }
    // The artefact's name starts with this program's package name.
    if (!context.identity.package_name.empty())
      settings->package_name = context.identity.package_name;
    return updater_handle(settings.value(), context.identity.version, std::move(inv),
                          channels.send);
  };
  return p;
}
