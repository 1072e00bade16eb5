// The door to the engine: start it once per process, then post messages to its worker.
// Both may be called from any thread; the command bridge calls them from its command thread.
#pragma once

#include <string>

#include "audio/engine_message.h"
#include "sys/result.h"

// Starts the worker and the device watchdog and waits at most 5 s for the worker's set-up
// report; answers that report, "Audio engine already running", or the failure text.
Result<std::string> start_engine();

// Hands one message to the worker without waiting. The message is consumed in every case.
Status post_engine_message(EngineMessage message);
