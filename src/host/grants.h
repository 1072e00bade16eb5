// The grant list: which host commands ("plugin:<module>|<command>") a window may call.
#pragma once

#include <string_view>
#include <vector>

#include "host/context.h"

// True when an entry of exactly this name has a window pattern matching `window_label`.
// `grants` is sorted by command name.
bool grants_allow(const std::vector<CommandGrant>& grants, std::string_view command,
                  std::string_view window_label);
