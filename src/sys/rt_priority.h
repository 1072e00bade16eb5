// Real-time scheduling for audio threads, the way Linux audio programs get it: RealtimeKit over
// the system bus, else SCHED_FIFO directly where permitted; and the lowest nice value allowed.
#pragma once

#include <sys/resource.h>

#include <optional>

// Asks RealtimeKit to make the calling thread real-time; returns the priority obtained.
std::optional<int> rtkit_make_current_thread_realtime(int wanted_priority);
// Switches the calling thread to SCHED_FIFO; returns the priority obtained.
std::optional<int> sched_fifo_current_thread(int wanted_priority);
// Lowers the calling thread's nice value to -20, else to the lowest that RLIMIT_NICE allows;
// false, with the thread left as it was, when neither is below its present value.
bool nice_current_thread_lowest();
// The nice value that a nice limit of `limit` (RLIMIT_NICE's soft value) lets a thread now at
// `present` take, or none when the lowest it allows is not below `present`: raising the value is
// always allowed, and raising would only slow the thread.
std::optional<int> nice_value_for_limit(rlim_t limit, int present);
