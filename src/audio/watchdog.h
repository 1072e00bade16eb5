// Device watchdog: polls the default output device's name every 500 ms and tells the worker
// when it changed. Runs on "synth-device-watchdog" until its worker is gone.
#pragma once

#include "audio/queue.h"
#include "audio/worker.h"

void device_watchdog_main(QueueSender<DeviceChangeNotice> notices);
