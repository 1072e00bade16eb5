// Ending what a test program started before its folder goes. Each process is held by a pidfd
// from the moment it is found, so a signal never reaches a process that took the PID of one
// that ended meanwhile, and only processes that are still this program's descendants are
// signalled.
#pragma once

#include <chrono>

// Sends SIGTERM to every live descendant of this process, waits up to `bound` for them to end,
// then sends SIGKILL to the descendants that remain (those started meanwhile included) and waits
// up to `bound` again. Returns false when some did not end or could not be held.
bool end_descendants(std::chrono::milliseconds bound);
