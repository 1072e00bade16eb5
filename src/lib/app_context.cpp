/*
 * Assembles a single AppContext from the constants written here and the asset table passed in. The
 * version text is checked early, so a bad one throws before the windows, policy and lists are
 * filled in. One table of modules and their commands feeds both the grants and the permission
 * names, so an entry added there reaches both lists. That table is the only state shared between
 * calls; everything else is built afresh and returned by value. The thread entry point wraps the
 * build and turns an exception into an empty optional.
 */
#include "lib/app_context.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

#include "host/script_api.h"
#include "host/updater.h"
#include "lib/asset_table.h"

namespace {

constexpr std::string_view maker_host = "quenvar.example";
constexpr std::string_view maker_www_host = "www.quenvar.example";
constexpr std::string_view content_network = "cdn.quenvar-cdn.example";
constexpr std::string_view analytics_scripts = "scripts.quenvar-analytics.example";
constexpr std::string_view analytics_reports = "collect.quenvar-analytics.example";

// A module carries two names because permissions and commands spell it differently: "core:window"
// gives the permission "core:window:allow-theme", while the command is "plugin:window|theme". The
// views point at string literals, so they stay valid for the whole run.
struct ModuleCommands {
  std::string_view permission_prefix;  // "core:app", "updater"
  std::string_view module;             // the "plugin:<module>|" part
  std::vector<std::string_view> commands;
};

// The static is built on the first call, and the language makes that initialisation thread-safe.
// Returning a reference lets both loops in build_app_context walk the same table without copying
// it.
const std::vector<ModuleCommands>& granted_modules() {
  static const std::vector<ModuleCommands> modules = {
      {"core:app",
       "app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "host_version"}},
      {"core:event", "event", {"emit", "emit_to", "listen", "unlisten"}},
      {"core:image", "image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"core:menu",
       "menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"core:path",
       "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"core:resources", "resources", {"close"}},
      {"core:tray",
       "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"core:webview",
       "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"core:window",
       "window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
      {"updater", "updater", {"check", "download", "download_and_install", "install"}},
  };
  return modules;
}

// Joins the directives into one policy string. The quotes around words such as 'self' belong to
// the policy syntax and must stay. Base-uri and frame-ancestors do not fall back to default-src,
// so they need entries of their own. The array length is explicit: adding a directive means
// raising the 12.
std::string policy() {
  const std::array<std::string, 12> directives = {
      "default-src 'self'",
      fmt::format("script-src 'self' 'unsafe-inline' blob: https://{} https://{}", content_network,
                  analytics_scripts),
      "style-src 'self' 'unsafe-inline'",
      fmt::format("img-src 'self' data: blob: https://{} https://{}", maker_www_host, maker_host),
      "media-src 'self' blob:",
      fmt::format("connect-src 'self' ipc: http://ipc.localhost https://{} https://{} https://{} "
                  "https://{}",
                  content_network, maker_www_host, maker_host, analytics_reports),
      "worker-src 'self' blob:",
      "child-src 'self' blob:",
      "font-src 'self' data:",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (const auto& d : directives) {
    // Separator before each directive but the first, so the text neither starts nor ends with ";
    // ".
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Major, minor and patch numbers without leading zeros, optionally followed by a pre-release
// or build part.
void check_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (parts < 3) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    // An empty run of digits or a leading zero is refused: "0" passes, "01" and the middle of
    // "1..2" do not.
    if (i == start || (i - start > 1 && v[start] == '0'))
      throw std::runtime_error(fmt::format("bad version text {}", v));
    ++parts;
    // A dot must follow the first two numbers only. "1.0.19" is read as 1, 0 and 19 and ends with
    // i at 6, its full length; "1.0" throws here because no second dot follows.
    if (parts < 3) {
      if (i >= v.size() || v[i] != '.')
        throw std::runtime_error(fmt::format("bad version text {}", v));
      ++i;
    }
  }
  if (i != v.size() && v[i] != '-' && v[i] != '+')
    throw std::runtime_error(fmt::format("bad version text {}", v));
}

}  // namespace

AppContext build_app_context(AssetTable assets) {
  AppContext c;
  c.identity = AppIdentity{"Quenvar Synth",         "1.0.19",
                           "example.quenvar.synth", "quenvar-synth",
                           "Quenvar Synth Desktop", "Quenvar Synth developers"};
  check_semver(c.identity.version);

  WindowSettings main;
  // The grants below name this label, so the two must be changed together.
  main.label = "main";
  main.url = "index.html";
  main.title = c.identity.product_name;
  main.width = 1280;
  main.height = 800;
  main.min_width = 800;
  main.min_height = 600;
  c.windows.push_back(main);

  c.csp = policy();
  c.freeze_prototype = false;
  c.global_script_api = true;
  c.injected_scripts = {script_api_core(), script_api_updater()};

  c.plugin_settings = nlohmann::json::object();
  c.plugin_settings["updater"] = {
      {"endpoints",
       nlohmann::json::array({fmt::format("https://{}/updates/latest.json", maker_host)})},
      {"pubkey", std::string(kUpdaterPubkey)},  // the release key, keys/quenvar-synth.pub
  };

  c.build.frontend_dist = "../dist";
  c.build.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};

  c.default_window_icon.width = 16;
  c.default_window_icon.height = 16;
  const std::uint8_t* icon = asset_window_icon_rgba();
  // Copies 16 * 16 * 4 = 1,024 bytes, four per pixel. Width, height and this length must agree.
  c.default_window_icon.rgba.assign(icon, icon + 16 * 16 * 4);

  for (const auto& m : granted_modules()) {
    for (const auto& cmd : m.commands) {
      c.grants.push_back(CommandGrant{
          fmt::format("plugin:{}|{}", m.module, cmd), GrantContext::local, {"main"}, {}});
    }
  }
  // Table order is not alphabetical ("version" stands before "host_version"), so the list is
  // sorted by the full command text. The commands are all distinct, so an unstable sort still
  // gives one fixed order.
  std::sort(c.grants.begin(), c.grants.end(),
            [](const CommandGrant& a, const CommandGrant& b) { return a.command < b.command; });

  // Permissions keep the table's order, with a default entry for each module and then an allow and
  // deny pair for each command; the four commands of core:event give nine names.
  for (const auto& m : granted_modules()) {
    c.permissions.push_back(fmt::format("{}:default", m.permission_prefix));
    for (const auto& cmd : m.commands) {
      // Works on a copy, since the table is shared and constant. "is_visible" becomes
      // "is-visible", giving "core:window:allow-is-visible".
      std::string dashed(cmd);
      std::replace(dashed.begin(), dashed.end(), '_', '-');
      c.permissions.push_back(fmt::format("{}:allow-{}", m.permission_prefix, dashed));
      c.permissions.push_back(fmt::format("{}:deny-{}", m.permission_prefix, dashed));
    }
  }
  c.permissions.push_back("core:default");

  c.assets = assets;
  return c;
}

std::optional<AppContext> context_thread_entry(AssetTable assets) {
  try {
    return build_app_context(assets);
  } catch (const std::exception&) {
    // The reason for the failure is dropped here; the caller learns only that there is no context.
    return std::nullopt;
  }
}
