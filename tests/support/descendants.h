// Ending what a test program started before its folder goes. Each process is held by a pidfd
// from the moment it is found as this program's descendant, so a signal never reaches a process
// that took the PID of one that ended meanwhile; a process found once is still ended after its
// parent ended and handed it to another reaper, and no process that was never found is signalled.
#pragma once

#include <chrono>

// Sends SIGTERM to every live descendant of this process, waits up to `bound` for them to end,
// then finds the descendants again, sends SIGKILL to every process found either time that has
// not ended (those started meanwhile, and those handed to another reaper meanwhile, included)
// and waits up to `bound` again. Returns true only when every process found has ended; false
// when some did not end or could not be held.
bool end_descendants(std::chrono::milliseconds bound);
