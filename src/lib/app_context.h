// The application context: identity, the window "main", the page policy, the script API, the
// updater settings, the build inputs, the window icon, the grants and the asset table. Fixed
// at build time; built once, on the context thread.
#pragma once

#include <optional>

#include "host/context.h"

// Fails by throwing (an allocation, or a version text that does not parse); the caller treats
// that as the unrecoverable end of start-up.
AppContext build_app_context(AssetTable assets);
// The context thread's body: the finished context, or nothing when building it failed.
std::optional<AppContext> context_thread_entry(AssetTable assets);
