// Start-up: the context thread (its 8 MiB stack and name), the fatal lines and exit statuses,
// and a start that opens the window without touching the audio engine.
#include "lib/run.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_env.h"

namespace {

// Reports nothing, after checking that it runs on the context thread as start-up makes it.
std::optional<AppContext> checking_failing_entry(AssetTable) {
  // pthread_getattr_np reads the attributes the running thread really has, so the size below is
  // that of the live stack and not the process default. The filled attr owns memory, hence the
  // destroy.
  pthread_attr_t attr;
  pthread_getattr_np(pthread_self(), &attr);
  std::size_t stack = 0;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  char name[16] = {};
  prctl(PR_GET_NAME, name);
  // The exits 7 and 8 differ from the expected 101, so a failed check shows up in the parent as a
  // wrong exit status that tells which of the two failed.
  if (stack < 8u * 1024u * 1024u) _exit(7);
  // The kernel keeps at most 15 characters of a thread name plus the terminator, so only the first
  // 15 of the longer constant can come back.
  if (std::string(name) != std::string(run_context_thread_name).substr(0, 15)) _exit(8);
  return std::nullopt;
}

// The second way a context build can fail: an exception instead of an empty result. Both must end
// in the same line and status, and the exception's text must not appear.
std::optional<AppContext> throwing_entry(AssetTable) {
  throw std::runtime_error("bad version text x");
}

TEST(RunDeathTest, FailingContextBuildPrintsTheLineAndExits101BeforeAnyWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(std::string(run_context_thread_name).size(), 32u);
  // No display at all: reaching the host would exit 1 instead.
  for (auto entry : {checking_failing_entry, throwing_entry}) {
    // The pattern is anchored at both ends, so the line must be all that the child writes to
    // stderr.
    EXPECT_EXIT(
        {
          unsetenv("DISPLAY");
          unsetenv("WAYLAND_DISPLAY");
          run_with(entry);
        },
        ::testing::ExitedWithCode(101),
        "^the generated Quenvar Host `Context` panicked during creation\n$");
  }
}

TEST(RunDeathTest, HostThatCannotRunPrintsTheFatalLineAndExits1) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // There is no leading anchor here: other output may come before the fatal line, but nothing may
  // follow it. Forcing the x11 backend keeps GDK from trying a default Wayland socket once the
  // variables are gone.
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        run();
      },
      ::testing::ExitedWithCode(1),
      "\\[fatal\\] Quenvar Host application failed to start: cannot open the display\n$");
}

// Returns what the command writes to stdout. A failed popen gives an empty string, the same as a
// command that prints nothing.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TEST(Run, ProgramOpensTheMainWindowWithoutStartingTheEngine) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run -a)";
  // Two steps up from the test binary, then into src: /b/tests/t gives /b/src/quenvar-synth.
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" /
      "quenvar-synth";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  const std::string dir = use_private_tmpdir();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails; without it the forked copy of the test process would go on
    // running this test.
    _exit(127);
  }
  std::string window;
  const bool shown = wait_until(
      [&] {
        window = command_output("xwininfo -root -tree 2>/dev/null | grep '\"Quenvar Synth\"'");
        return window.find("1280x800") != std::string::npos;
      },
      std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the page loads and polls the engine
  std::string threads;
  // The names must be read before the child is killed and reaped, since its /proc entry goes away
  // then.
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    threads += read_file((t.path() / "comm").string());
  }
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running and its pid once it has
  // ended.
  const bool still_running = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(shown) << window;
  EXPECT_TRUE(still_running);
  // The program's own name, quenvar-synth, has no hyphen after "synth", so it does not trip this
  // search.
  EXPECT_EQ(threads.find("synth-"), std::string::npos) << threads;
}

}  // namespace
