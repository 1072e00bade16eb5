// The host's global script API, injected at document start into the top frame of every page:
// one global object `__QUENVAR_HOST__` with the core module (`invoke`, `Channel`,
// `onFileDrop`) and, when the core exists, the updater module.
#pragma once

#include <string>
#include <string_view>

// The core module. It carries the placeholder of the per-process invoke key, which the host
// fills in when it injects the script: every command request must present that key, and it
// stays inside the script's closure, so frames without the script cannot call. The host hands
// the page files dropped on the window with `__QUENVAR_HOST__.__drop([path, ...])`.
std::string script_api_core();
std::string script_api_updater();
std::string script_api_with_key(std::string script, std::string_view invoke_key);
