// The updater as a host plugin named "updater": check, download, install and
// download_and_install, with its settings from the context's "updater" entry.
#pragma once

#include "host/plugin.h"
#include "host/updater.h"

// `base` holds what the context's entry does not set (the CA bundle, the install target, the
// caps); the program keeps the defaults, tests point them at their own server and files.
Plugin updater_plugin(UpdaterSettings base = {});
