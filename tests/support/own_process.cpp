#include "support/own_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

extern char** environ;

namespace {

// A child run writes the reason of a skip to the file this names, for the parent to repeat.
constexpr std::string_view kReportVar = "QS_OWN_PROCESS_REPORT";

std::atomic<int> g_tests_started{0};

// The environment the program started with: a child run gets it as ctest would give it, not
// what earlier tests or fixtures changed since.
std::vector<std::string>& start_environment() {
  static std::vector<std::string> env;
  return env;
}

// After the test folder is made (priority 101), before any other initialiser. TMPDIR is this
// program's test folder by now: the child makes its own beside it, not inside, or the paths
// of its sockets grow past what a socket address holds.
__attribute__((constructor(102))) void keep_start_environment() {
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("TMPDIR=", 0) == 0) entry = entry.substr(0, entry.rfind('/'));
    start_environment().push_back(std::move(entry));
  }
}

class Watcher : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { g_tests_started.fetch_add(1); }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    const char* report = std::getenv(std::string(kReportVar).c_str());
    if (report == nullptr) return;
    if (FILE* f = std::fopen(report, "a")) {
      std::fputs(result.message(), f);
      std::fclose(f);
    }
  }
};

const bool g_watching = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watcher);
  return true;
}();

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

bool test_goes_to_own_process() {
  return g_tests_started.load() > 1;
}

bool test_ran_in_own_process() {
  if (!test_goes_to_own_process()) return false;
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  const std::string dir = make_test_dir("qs-own-process");
  const std::string report = dir + "/skipped";

  std::vector<std::string> args = {program_invocation_name, "--gtest_filter=" + name,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_color=" + GTEST_FLAG_GET(color),
                                   "--gtest_death_test_style=" + GTEST_FLAG_GET(death_test_style)};
  std::vector<std::string> env;
  for (const std::string& e : start_environment()) {
    // This run's filter, repeats, shards or report file are not the child's.
    if (e.rfind("GTEST_", 0) == 0 || e.rfind(std::string(kReportVar) + "=", 0) == 0) continue;
    env.push_back(e);
  }
  env.push_back(std::string(kReportVar) + "=" + report);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data());
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << name << " in a process of its own: "
                  << std::strerror(spawned);
    return true;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string skipped = read_file(report);
  std::filesystem::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << name << " failed in a process of its own (" << describe(status)
                  << "); its output is above";
  } else if (!skipped.empty()) {
    [&] { GTEST_SKIP() << skipped; }();
  }
  return true;
}
