/*
 * Raises the scheduling of the calling thread by three independent routes: a request to
 * RealtimeKit, SCHED_FIFO set directly, and a lower nice value. None falls back on another, so the
 * caller picks the order. A refusal comes back as an empty optional or false, without a reason.
 */
#include "sys/rt_priority.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The kernel's id of this thread; the process id would name the main thread instead.
pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

}  // namespace

std::optional<int> rtkit_make_current_thread_realtime(int wanted_priority) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // RealtimeKit refuses threads without an RLIMIT_RTTIME bound.
  struct rlimit rl {};
  if (getrlimit(RLIMIT_RTTIME, &rl) == 0 && rl.rlim_cur == RLIM_INFINITY) {
    // In microseconds, so 200 ms of CPU time without a blocking call. The limit covers the whole
    // process and stays set even if the request below fails.
    rl.rlim_cur = 200000;
    if (rl.rlim_max != RLIM_INFINITY) rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, rl.rlim_max);
    setrlimit(RLIMIT_RTTIME, &rl);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
      "org.freedesktop.RealtimeKit1", "MakeThreadRealtime",
      g_variant_new("(tu)", static_cast<guint64>(current_tid()), static_cast<guint32>(wanted_priority)),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  g_variant_unref(reply);
  return wanted_priority;
}

std::optional<int> sched_fifo_current_thread(int wanted_priority) {
  const int lo = sched_get_priority_min(SCHED_FIFO);
  const int hi = sched_get_priority_max(SCHED_FIFO);
  sched_param p{};
  // Out-of-range wishes are clamped, so on Linux 120 becomes 99, and 99 is what is returned.
  p.sched_priority = std::clamp(wanted_priority, lo, hi);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return std::nullopt;
  return p.sched_priority;
}

// A limit of 30 gives 20 - 30 = -10; a limit of 0 counts as 1 and gives 19. Clamping before the
// cast keeps RLIM_INFINITY from overflowing: it counts as 40 and gives -20.
std::optional<int> nice_value_for_limit(rlim_t limit, int present) {
  // The kernel lets the value go down to 20 - limit, with the limit taken from 1 to 40.
  const int lowest = 20 - static_cast<int>(std::clamp<rlim_t>(limit, 1, 40));
  if (lowest >= present) return std::nullopt;
  return lowest;
}

bool nice_current_thread_lowest() {
  const id_t tid = static_cast<id_t>(current_tid());
  // -1 is a nice value too: only errno tells a failure.
  errno = 0;
  const int present = getpriority(PRIO_PROCESS, tid);
  if (present == -1 && errno != 0) return false;
  // -20 first: a privileged process may take it whatever its limit says.
  if (present > -20 && setpriority(PRIO_PROCESS, tid, -20) == 0) return true;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NICE, &rl) != 0) return false;
  const std::optional<int> value = nice_value_for_limit(rl.rlim_cur, present);
  return value && setpriority(PRIO_PROCESS, tid, *value) == 0;
}
