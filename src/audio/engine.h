// The door to the engine: start it once per process, then post messages to its worker.
// Both may be called from any thread; the command bridge calls them from its command thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "audio/engine_message.h"
#include "sys/result.h"

// Starts the worker and the device watchdog and waits at most 5 s for the worker's set-up
// report; answers that report, "Audio engine already running", or the failure text.
Result<std::string> start_engine();

// Hands one message to the worker without waiting. The message is consumed in every case.
Status post_engine_message(EngineMessage message);

// What became of the recordings when the program ended them.
struct RecordingsFinished {
  std::size_t pending = 0;           // not yet written or refused when the finish began
  std::vector<std::string> removed;  // still not finished at the bound: their files removed
};

// For the end of the process, on the thread that ends it: when a recording is pending, stops a
// running capture (as native_stop_recording does) so that what it holds is written, and waits
// until every recording is written or refused, at most `bound`. The files of those still
// unfinished then are removed, with one log line naming them: no empty or incomplete file stays.
RecordingsFinished engine_finish_recordings(std::chrono::milliseconds bound);
