// Start-up: assemble the host (the updater plugin, the setup hook, the command dispatcher, the
// exit hook that finishes the recordings), build the application context on a thread with an
// 8 MiB stack, and hand the main thread to the host for the rest of the process. Touches no
// audio device.
#pragma once

#include <optional>

#include "host/context.h"

[[noreturn]] void run();

// `run` with another body for the context thread, so that start-up failures can be shown.
using ContextEntry = std::optional<AppContext> (*)(AssetTable assets);
[[noreturn]] void run_with(ContextEntry entry);

// The context thread's name (32 characters; the system keeps the first 15).
inline constexpr const char* run_context_thread_name = "Quenvar Host: create the context";
