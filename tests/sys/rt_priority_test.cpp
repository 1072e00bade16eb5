// The nice-value fallback for audio threads: which value a nice limit allows, and that the
// thread is never left at a value no lower than the one it had.
#include "sys/rt_priority.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

TEST(NicePriority, TheLimitGivesAValueOnlyWhenItIsBelowTheThreadsPresentOne) {
  struct Case {
    rlim_t limit;
    int present;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {0, 0, std::nullopt},
      {1, 0, std::nullopt},    // lowest 19: a raise
      {1, 19, std::nullopt},   // lowest 19: no change
      {10, 10, std::nullopt},  // lowest 10: no change
      {15, 10, 5},
      {20, 0, std::nullopt},  // lowest 0: no change
      {20, 5, 0},
      {21, 0, -1},
      {21, -5, std::nullopt},  // lowest -1: a raise
      {30, 19, -10},
      {40, 0, -20},
      {40, -20, std::nullopt},
      {41, 0, -20},  // the kernel takes no more than 40
      {RLIM_INFINITY, 5, -20},
      {RLIM_INFINITY, -20, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nice_value_for_limit(c.limit, c.present), c.expected)
        << "limit " << c.limit << ", present " << c.present;
  }
}

namespace {

// Takes CAP_SYS_NICE from the calling thread's effective set, so that its nice limit alone
// counts, as for an ordinary user. Capabilities belong to each thread: the others keep theirs.
bool drop_nice_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

// A thread at nice 19 (a raise from any start) without the capability to ignore its limit.
TEST(NicePriority, AThreadIsLoweredOnlyWhereItsLimitAllowsALowerValueAndOtherwiseLeftAsItWas) {
  struct Case {
    rlim_t limit;
    bool lowered;
    int after;
  };
  const Case cases[] = {{0, false, 19}, {1, false, 19}, {10, true, 10}, {40, true, -20}};
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NICE, &saved), 0);
  std::string not_run;
  for (const Case& c : cases) {
    struct rlimit limit = saved;
    limit.rlim_cur = c.limit;
    if (saved.rlim_max != RLIM_INFINITY) limit.rlim_max = std::max(saved.rlim_max, c.limit);
    // Raising the hard limit takes CAP_SYS_RESOURCE, which a container's root may lack.
    if (setrlimit(RLIMIT_NICE, &limit) != 0) {
      not_run += " " + std::to_string(c.limit);
      continue;
    }
    bool dropped = false, lowered = false;
    int before = 0, after = 0;
    std::thread([&] {
      const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
      dropped = drop_nice_capability();
      before = setpriority(PRIO_PROCESS, tid, 19) == 0 ? getpriority(PRIO_PROCESS, tid) : -100;
      lowered = nice_current_thread_lowest();
      after = getpriority(PRIO_PROCESS, tid);
    }).join();
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &saved), 0);
    ASSERT_TRUE(dropped);
    ASSERT_EQ(before, 19);
    EXPECT_EQ(lowered, c.lowered) << "limit " << c.limit;
    EXPECT_EQ(after, c.after) << "limit " << c.limit;
  }
  if (!not_run.empty()) GTEST_SKIP() << "the hard nice limit is too low for the limits:" << not_run;
}
