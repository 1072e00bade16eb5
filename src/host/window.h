// One window of the host: a GTK window holding a web view of the application origin, with the
// injected script API and explicit navigation, new-window and frame policies. Main thread.
#pragma once

#include "host/app.h"

Result<HostWindow*> window_create(HostApp& app, const WindowSettings& settings);
