// Start-up: the context thread (its 8 MiB stack and name), the fatal lines and exit statuses,
// and a start that opens the window without touching the audio engine.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>

#include "lib/run.h"
#include "support/test_env.h"

namespace {

// Reports nothing, after checking that it runs on the context thread as start-up makes it.
std::optional<AppContext> checking_failing_entry(AssetTable) {
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  if (stack < 8u * 1024u * 1024u) _exit(7);
  if (std::string(name) != std::string(run_context_thread_name).substr(0, 15)) _exit(8);
  return std::nullopt;
}

std::optional<AppContext> throwing_entry(AssetTable) { throw std::runtime_error("bad version text x"); }

TEST(RunDeathTest, FailingContextBuildPrintsTheLineAndExits101BeforeAnyWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(std::string(run_context_thread_name).size(), 32u);
  // No display at all: reaching the host would exit 1 instead.
  for (auto entry : {checking_failing_entry, throwing_entry}) {
    EXPECT_EXIT(
        {
          unsetenv("DISPLAY");
          unsetenv("WAYLAND_DISPLAY");
          run_with(entry);
        },
        ::testing::ExitedWithCode(101), "^the generated Quenvar Host `Context` panicked during creation\n$");
  }
}

TEST(RunDeathTest, HostThatCannotRunPrintsTheFatalLineAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        run();
      },
      ::testing::ExitedWithCode(1), "\\[fatal\\] Quenvar Host application failed to start: cannot open the display\n$");
}

}  // namespace
