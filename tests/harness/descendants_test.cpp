// Ending a test program's processes while PIDs are reused. In a PID namespace of its own the
// next PID can be chosen, so a descendant's PID is handed to an unrelated process between the
// SIGTERM and the SIGKILL rounds, as a busy machine may do by chance.
#include "support/descendants.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// Long enough for the namespace's init to hand out the reaped descendant's PID meanwhile.
constexpr std::chrono::milliseconds kTermBound{500};

// The namespace's processes tell the test what they saw, one "name=value" line each.
void tell(int fd, const std::string& name, const std::string& value) {
  const std::string line = name + "=" + value + "\n";
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
}

bool write_file(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The next line from `fd`; "" at its end or when none comes within 10 s.
std::string read_line(int fd, std::string& buffer) {
  for (;;) {
    const std::size_t end = buffer.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    char chunk[256];
    if (::poll(&p, 1, 10000) <= 0) return "";
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string describe(int status) {
  if (WIFSIGNALED(status)) return std::string("ended by ") + ::sigabbrev_np(WTERMSIG(status));
  return "exited " + std::to_string(WEXITSTATUS(status));
}

// How a child of the caller ended, without waiting for it.
std::string outcome(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return "running";
  if (r < 0) return "not a child";
  return describe(status);
}

[[noreturn]] void pause_forever() {
  for (;;) ::pause();
}

// The test program: an intermediate that ignores SIGTERM and reaps its child, which ends on it
// (so the SIGKILL round comes, after the child's PID is free); and a parent that ends on
// SIGTERM above an orphan-to-be that ignores it (so the orphan is handed to the namespace's
// init before that round, and only its pidfd still reaches it). `to_init` learns the orphan's
// PID, then the reaped child's.
[[noreturn]] void run_test_program(int out, int to_init) {
  int ready[2];
  if (::pipe(ready) != 0) ::_exit(1);
  ::signal(SIGTERM, SIG_IGN);
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    ::close(out);
    ::close(ready[0]);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(to_init);
      ::signal(SIGTERM, SIG_DFL);
      tell(ready[1], "ready", "child");
      pause_forever();
    }
    ::close(ready[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    tell(to_init, "reaped", std::to_string(child) + " " + describe(status));
    pause_forever();
  }
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::close(out);
    ::close(ready[0]);
    const pid_t orphan = ::fork();
    if (orphan == 0) {
      ::close(to_init);
      ::close(ready[1]);
      pause_forever();
    }
    ::signal(SIGTERM, SIG_DFL);
    tell(to_init, "orphan", std::to_string(orphan));
    tell(ready[1], "ready", "parent");
    pause_forever();
  }
  ::close(to_init);
  ::close(ready[1]);
  std::string buffer;
  for (int i = 0; i < 2; ++i) read_line(ready[0], buffer);
  tell(out, "all ended", end_descendants(kTermBound) ? "yes" : "no");
  tell(out, "intermediate", outcome(intermediate));
  tell(out, "parent", outcome(parent));
  ::_exit(0);
}

// PID 1 of the namespace: it gives the reaped child's PID to a process of its own and finally
// sees what is left of it and of the orphan, both its children by then.
[[noreturn]] void run_init(int out) {
  // The fresh /proc stays in this mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    tell(out, "skip",
         std::string("cannot mount /proc in a new PID namespace: ") + std::strerror(errno));
    ::_exit(0);
  }
  int to_init[2];
  if (::pipe(to_init) != 0) ::_exit(1);
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(to_init[0]);
    run_test_program(out, to_init[1]);
  }
  ::close(to_init[1]);
  std::string buffer;
  const std::string orphan = read_line(to_init[0], buffer);
  const std::string reaped = read_line(to_init[0], buffer);
  pid_t unrelated = -1;
  if (reaped.rfind("reaped=", 0) == 0) {
    const pid_t child = static_cast<pid_t>(std::stol(reaped.substr(7)));
    tell(out, "child", reaped.substr(reaped.find(' ') + 1));
    if (!write_file("/proc/sys/kernel/ns_last_pid", std::to_string(child - 1))) {
      tell(out, "skip",
           std::string("cannot choose the next PID in a PID namespace: ") + std::strerror(errno));
      ::_exit(0);
    }
    unrelated = ::fork();
    if (unrelated == 0) {
      ::close(out);
      ::close(to_init[0]);
      pause_forever();
    }
    tell(out, "reused", unrelated == child ? "yes" : "no");
  }
  int status = 0;
  ::waitpid(program, &status, 0);
  if (unrelated > 0) tell(out, "unrelated", outcome(unrelated));
  if (orphan.rfind("orphan=", 0) == 0)
    tell(out, "orphan", outcome(static_cast<pid_t>(std::stol(orphan.substr(7)))));
  // Every process still in the namespace ends with its init.
  ::_exit(0);
}

[[noreturn]] void run_in_namespace(int out) {
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  // Root makes the namespaces at once; an ordinary user may as root of a user namespace of its own.
  if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) {
      tell(out, "skip",
           std::string("cannot make a PID namespace, not even in a user namespace: ") +
               std::strerror(errno));
      ::_exit(0);
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + uid + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + gid + " 1")) {
      tell(out, "skip",
           std::string("cannot map this user into a user namespace: ") + std::strerror(errno));
      ::_exit(0);
    }
  }
  const pid_t init = ::fork();
  if (init == 0) run_init(out);
  int status = 0;
  if (init > 0) ::waitpid(init, &status, 0);
  ::_exit(0);
}

}  // namespace

TEST(EndDescendants, EndsAnOrphanItHeldButNeverTheProcessThatTookAnEndedOnesPid) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t maker = ::fork();
  ASSERT_GE(maker, 0);
  if (maker == 0) {
    ::close(report[0]);
    run_in_namespace(report[1]);
  }
  ::close(report[1]);
  std::map<std::string, std::string> seen;
  std::string buffer;
  for (std::string line; !(line = read_line(report[0], buffer)).empty();) {
    const std::size_t eq = line.find('=');
    seen[line.substr(0, eq)] = line.substr(eq + 1);
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(maker, &status, 0);
  if (seen.count("skip")) GTEST_SKIP() << seen["skip"];

  // The case as built: the child ended on SIGTERM and its PID went to the init's new process.
  ASSERT_EQ(seen["child"], "ended by TERM");
  ASSERT_EQ(seen["reused"], "yes");
  EXPECT_EQ(seen["all ended"], "yes");
  EXPECT_EQ(seen["intermediate"], "ended by KILL");
  EXPECT_EQ(seen["parent"], "ended by TERM");
  EXPECT_EQ(seen["unrelated"], "running") << "the process that took the ended child's PID";
  EXPECT_EQ(seen["orphan"], "ended by KILL") << "the orphan, handed to the namespace's init";
}
