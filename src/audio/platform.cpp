// Audio thread priority. "MMCSS Pro Audio" is the real-time class here (RealtimeKit or
// SCHED_FIFO); "TIME_CRITICAL" the lowest nice value. The texts stay as log readers know them.
#include "audio/platform.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "sys/rt_priority.h"

thread_local bool thread_priority_raised = false;

namespace {

constexpr int kRealtimePriority = 10;

void print_line(const std::string& line) {
  const std::string out = line + "\n";
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

}  // namespace

void raise_audio_thread_priority() noexcept {
  try {
    std::optional<int> task_index = rtkit_make_current_thread_realtime(kRealtimePriority);
    if (!task_index) task_index = sched_fifo_current_thread(kRealtimePriority);
    if (task_index) {
      print_line(fmt::format("[native audio] audio thread elevated to MMCSS Pro Audio (task index: {})",
                             *task_index));
      return;
    }
    print_line("[native audio] AvSetMmThreadCharacteristicsW(Pro Audio) failed; falling back");
    if (nice_current_thread_lowest()) {
      print_line("[native audio] audio thread priority elevated to TIME_CRITICAL (MMCSS unavailable)");
    } else {
      print_line("[native audio] SetThreadPriority(TIME_CRITICAL) failed (engine still works at default priority)");
    }
  } catch (...) {
    // A failed raise leaves the thread at its normal priority; audio goes on.
  }
}

void timer_resolution_once() noexcept {
  static std::once_flag once;
  // Linux sleeps are already accurate to well under a millisecond, so there is nothing to
  // request; the guard stays so that the first worker alone would make the request.
  std::call_once(once, [] {});
}
