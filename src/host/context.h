// The record that tells the host which application it runs: identity, windows, the page
// policy, the injected script API, per-plugin settings, grants and the embedded assets.
// Built once before the host runs; read-only afterwards, so it needs no lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/assets.h"

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string authors;
};

// Only the settings the application sets; everything else stays at the host's default.
struct WindowSettings {
  std::string label;
  std::string url;  // relative to the application origin, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  // The host takes files dropped on the window and hands the page their paths; the web view
  // never opens them.
  bool file_drop_by_host = true;
};

enum class GrantContext { local };

struct CommandGrant {
  std::string command;  // "plugin:<module>|<command>"
  GrantContext context = GrantContext::local;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns; unused by this host
};

struct DefaultIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, width * height * 4 bytes
};

struct BuildInputs {
  std::string frontend_dist;
  std::vector<std::string> icons;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowSettings> windows;
  std::string csp;  // empty: no policy is served
  bool freeze_prototype = false;
  bool global_script_api = true;
  std::vector<std::string> injected_scripts;                  // in injection order
  nlohmann::json plugin_settings = nlohmann::json::object();  // one key per plugin name
  BuildInputs build;
  DefaultIcon default_window_icon;
  std::vector<CommandGrant> grants;      // sorted by command name
  std::vector<std::string> permissions;  // the host's catalogue: allow-, deny- and default sets
  AssetTable assets;
};
