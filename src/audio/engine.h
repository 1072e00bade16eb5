// The door to the engine: start it once per process, then post messages to its worker.
// Both may be called from any thread; the command bridge calls them from its command thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "audio/engine_message.h"
#include "audio/recording.h"
#include "sys/result.h"

// Starts the worker and the device watchdog and waits at most 5 s for the worker's set-up
// report; answers that report, "Audio engine already running", or the failure text.
Result<std::string> start_engine();

// Hands one message to the worker without waiting. The message is consumed in every case.
Status post_engine_message(EngineMessage message);

// What became of the recordings when the program ended them.
struct RecordingsFinished {
  std::size_t pending = 0;                     // not yet settled when the finish began
  std::vector<AbandonedRecording> unfinished;  // still not finished at the bound: given up
  std::size_t lost = 0;  // recordings of the process that did not end as whole files, so far
};

// For the end of the process, on the thread that ends it: when a recording is pending, stops a
// running capture (as native_stop_recording does) so that what it holds is written, and waits
// until every recording is dealt with, at most `bound`: written, or refused or dropped with its
// file removed (or found moved or deleted), and its line said. Those still unfinished then are
// given up, with one log line for each fate of their files (removed, emptied where it was moved,
// deleted, or left at its path where the system refused its removal, with the reason): no empty
// or incomplete file stays under a header that does not count it, unless the system refuses to
// empty it too. A write held inside the file system holds its file, and this with it, until the
// write returns.
RecordingsFinished engine_finish_recordings(std::chrono::milliseconds bound);
