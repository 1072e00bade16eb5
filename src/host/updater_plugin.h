// The updater as a host plugin named "updater": check, download, install and
// download_and_install, with its settings from the context's "updater" entry.
#pragma once

#include "host/plugin.h"

Plugin updater_plugin();
