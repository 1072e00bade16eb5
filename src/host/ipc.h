// The command channel: the page's `invoke` posts to ipc://localhost/<command>; every request is
// checked (origin, window, invoke key, grants) before any handler runs, then routed to a plugin
// or to the program's command handler, and answered once. Main thread.
#pragma once

#include "host/app.h"

// The WebKit scheme callback for "ipc"; `data` is the HostApp.
void ipc_scheme_request(void* request, void* data);
