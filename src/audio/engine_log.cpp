// Engine log holder: one per process, created by the first `open_engine_log`; the file is
// written unbuffered so it is complete up to the last line if the process dies.
#include "audio/engine_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "sys/folders.h"

namespace {

struct EngineLogHolder {
  std::mutex lock;
  bool poisoned = false;
  int fd = -1;
};

std::once_flag g_holder_once;
EngineLogHolder* g_holder = nullptr;

EngineLogHolder* holder_if_created() {
  // The once flag publishes g_holder; before the first open it stays null.
  return __atomic_load_n(&g_holder, __ATOMIC_ACQUIRE);
}

EngineLogHolder& init_engine_log_slot() {
  std::call_once(g_holder_once, [] { __atomic_store_n(&g_holder, new EngineLogHolder, __ATOMIC_RELEASE); });
  return *g_holder;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Why the file open on `fd` is not taken as the log, or none when it is fine.
std::optional<std::string> refusal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fmt::format("could not be examined: {}", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("is not a regular file");
  if (st.st_uid != ::geteuid()) return fmt::format("is owned by another user (uid {})", st.st_uid);
  if (st.st_nlink != 1) return std::string("has more than one link");
  return std::nullopt;
}

// The temporary folder is shared with other users: whatever already sits at the path may be
// a planted link, FIFO, device, hard link or someone else's file. The open follows no link and
// waits on nothing; only our own regular file with a single name is emptied and kept. The log
// names devices and paths: it is set to owner-only, whatever the umask or the mode that an
// earlier run left.
int open_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  std::optional<std::string> why;
  if (fd < 0) {
    // A plain failure (no folder, no permission) stays silent, as before; say why only when
    // something other than our file is in the way.
    const int open_errno = errno;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      why = "is a symbolic link";
    } else if (!S_ISREG(st.st_mode)) {
      why = "is not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      why = fmt::format("is owned by another user (uid {})", st.st_uid);
    } else {
      errno = open_errno;
      return -1;
    }
  } else {
    why = refusal(fd);
    if (!why && ::fchmod(fd, 0600) != 0) {
      why = fmt::format("could not be made private: {}", std::strerror(errno));
    }
    if (!why) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd, 0) != 0) {
        why = fmt::format("could not be emptied: {}", std::strerror(errno));
      }
    }
    if (why) ::close(fd);
  }
  if (why) {
    write_all(STDERR_FILENO,
              fmt::format("[native audio] engine log not opened: {} {}\n", path, *why));
    return -1;
  }
  return fd;
}

}  // namespace

std::string engine_log_path() {
  // A folder given with trailing slashes ("/tmp/") still gives a single separator.
  std::string dir = temp_folder();
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/quenvar-synth-engine.log";
}

std::string engine_log_stamp(long long ns) {
  if (ns < 0) ns = 0;
  const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return fmt::format("[{:.3f}] ", secs);
}

void open_engine_log() {
  const std::string path = engine_log_path();
  const int fd = open_log_file(path);
  {
    EngineLogHolder& h = init_engine_log_slot();
    std::lock_guard<std::mutex> g(h.lock);
    if (h.poisoned) {
      if (fd >= 0) ::close(fd);
    } else {
      if (h.fd >= 0) ::close(h.fd);
      h.fd = fd;
    }
  }
  engine_log(fmt::format("engine log opened at {} (pid {})", path, process_id()));
}

void engine_log(std::string_view message) {
  // One write call per line keeps lines whole on standard error.
  std::string line = "[native audio] ";
  line.append(message);
  line += '\n';
  write_all(STDERR_FILENO, line);

  EngineLogHolder* h = holder_if_created();
  if (!h) return;
  std::lock_guard<std::mutex> g(h->lock);
  if (h->poisoned || h->fd < 0) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string file_line = engine_log_stamp(ns);
  file_line.append(message);
  file_line += '\n';
  write_all(h->fd, file_line);
}
