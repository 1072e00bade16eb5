// Real-time scheduling for audio threads, the way Linux audio programs get it: RealtimeKit over
// the system bus, else SCHED_FIFO directly where permitted; and the lowest nice value allowed.
#pragma once

#include <optional>

// Asks RealtimeKit to make the calling thread real-time; returns the priority obtained.
std::optional<int> rtkit_make_current_thread_realtime(int wanted_priority);
// Switches the calling thread to SCHED_FIFO; returns the priority obtained.
std::optional<int> sched_fifo_current_thread(int wanted_priority);
// Gives the calling thread the lowest nice value the process may take; false when refused.
bool nice_current_thread_lowest();
