#include "support/descendants.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Debian 12's <sys/pidfd.h> lacks the C linkage a C++ caller needs: the system calls directly.
int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// A process held by a pidfd. Once it is seen ended it stays so: its PID may belong to another
// process by now.
struct Held {
  pid_t pid = 0;
  int fd = -1;
  bool ended = false;
};

struct Holds {
  std::vector<Held> held;
  bool unheld = false;  // a process could not be held (no pidfd): it is neither signalled nor ended
};

// The pid's parent from /proc/PID/stat; false when the process is gone.
bool process_parent(pid_t pid, pid_t& parent) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  // The name in parentheses may hold spaces and parentheses itself: the fields follow its last ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(text.substr(close + 1));
  char state = 0;
  long ppid = 0;
  fields >> state >> ppid;
  parent = static_cast<pid_t>(ppid);
  return static_cast<bool>(fields);
}

// A pidfd polls readable once its process has exited (a zombie included).
bool has_ended(Held& h) {
  if (h.ended) return true;
  pollfd p{h.fd, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) h.ended = true;
  return h.ended;
}

// Every process in /proc by its parent, as one read saw them: candidates only, since any PID
// in it may have ended and been given to another process since.
std::multimap<pid_t, pid_t> processes_by_parent() {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      pid_t parent = 0;
      if (*end == '\0' && pid > 0 && process_parent(static_cast<pid_t>(pid), parent))
        children.emplace(parent, static_cast<pid_t>(pid));
    }
    ::closedir(d);
  }
  return children;
}

// The live hold of `pid`, made now when there is none; -1 when the process is gone or cannot be
// held. A live hold of that PID is the same process: a PID is not reused while its process exists.
int hold(Holds& holds, pid_t pid) {
  for (std::size_t i = 0; i < holds.held.size(); ++i)
    if (holds.held[i].pid == pid && !has_ended(holds.held[i])) return static_cast<int>(i);
  const int fd = pidfd_open(pid);
  if (fd < 0) {
    if (errno != ESRCH) holds.unheld = true;
    return -1;
  }
  holds.held.push_back({pid, fd, false});
  return static_cast<int>(holds.held.size() - 1);
}

// This process's live descendants as held now, parents before their children. A child counts
// only when, after it is held, its parent as read is a process accepted before it, and both
// are still alive after the read: then the read was of these very processes.
std::vector<int> live_descendants(Holds& holds) {
  const std::multimap<pid_t, pid_t> candidates = processes_by_parent();
  struct Accepted {
    pid_t pid;
    int held;  // -1 for this process
  };
  std::vector<Accepted> accepted = {{::getpid(), -1}};
  std::vector<int> order;
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    const Accepted parent = accepted[i];
    auto [first, last] = candidates.equal_range(parent.pid);
    for (auto it = first; it != last; ++it) {
      const int child = hold(holds, it->second);
      if (child < 0) continue;
      pid_t read_parent = 0;
      if (!process_parent(it->second, read_parent) || has_ended(holds.held[child])) continue;
      // A child of a parent that ended has been given to a reaper outside this program.
      if (read_parent != parent.pid || (parent.held >= 0 && has_ended(holds.held[parent.held])))
        continue;
      accepted.push_back({it->second, child});
      order.push_back(child);
    }
  }
  return order;
}

// Children first, so that each gets its signal while its parent still lives to reap it, rather
// than after being handed to a reaper outside this program.
void signal_all(Holds& holds, const std::vector<int>& order, int sig) {
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Held& h = holds.held[*it];
    if (!has_ended(h)) pidfd_send_signal(h.fd, sig);
  }
}

bool wait_ended(Holds& holds, const std::vector<int>& order, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::vector<pollfd> live;
    for (int i : order)
      if (!has_ended(holds.held[i])) live.push_back({holds.held[i].fd, POLLIN, 0});
    if (live.empty()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (::poll(live.data(), live.size(), static_cast<int>(left.count())) < 0 && errno != EINTR)
      return false;
  }
}

}  // namespace

bool end_descendants(std::chrono::milliseconds bound) {
  Holds holds;
  bool ended = true;
  std::vector<int> found = live_descendants(holds);
  if (!found.empty()) {
    signal_all(holds, found, SIGTERM);
    if (!wait_ended(holds, found, bound)) {
      // Found again for those started meanwhile. One found before whose parent ended meanwhile
      // is no longer found, as it went to another reaper, but it is still this program's to
      // end: its pidfd reaches only it.
      for (int i : live_descendants(holds))
        if (std::find(found.begin(), found.end(), i) == found.end()) found.push_back(i);
      signal_all(holds, found, SIGKILL);
      ended = wait_ended(holds, found, bound);
    }
  }
  for (const Held& h : holds.held) ::close(h.fd);
  return ended && !holds.unheld;
}
