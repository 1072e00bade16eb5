// The command channel: the page's `invoke` posts to ipc://localhost/<command>; every request is
// checked (origin, window, invoke key, grants) before any handler runs, then routed to a plugin
// or to the program's command handler, and answered once. Main thread.
#pragma once

#include <cstddef>

#include "host/app.h"

// The largest request body the channel reads. The largest real one is a few hundred bytes of
// JSON (native_drum_fx_config's 18 numbers); no command reads a bytes payload. A body past
// this is refused without being kept: reading and parsing all of a large one (64 MiB of
// "[{},{},...]") held the window for most of a minute and took gigabytes.
inline constexpr std::size_t ipc_max_body_bytes = 64 * 1024;

// The WebKit scheme callback for "ipc"; `data` is the HostApp.
void ipc_scheme_request(void* request, void* data);
