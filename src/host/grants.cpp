/*
 * Binary-searches to the first entry with the command's name, then walks its equal-named
 * neighbours until one pattern fits the label; no match means refusal.
 */
#include "host/grants.h"

#include <glib.h>

#include <algorithm>
#include <string>

bool grants_allow(const std::vector<CommandGrant>& grants, std::string_view command,
                  std::string_view window_label) {
  auto it =
      std::lower_bound(grants.begin(), grants.end(), command,
                       [](const CommandGrant& g, std::string_view c) { return g.command < c; });
  // The GLib matcher needs NUL-terminated text, which a string_view does not guarantee.
  const std::string label(window_label);
  for (; it != grants.end() && it->command == command; ++it) {
    if (it->context != GrantContext::local) continue;
    for (const auto& pattern : it->windows) {
      if (g_pattern_match_simple(pattern.c_str(), label.c_str())) return true;
    }
  }
  return false;
}
