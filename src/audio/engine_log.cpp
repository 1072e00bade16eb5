// Engine log holder: one per process, created by the first `open_engine_log`; the file is
// written unbuffered so it is complete up to the last line if the process dies.
#include "audio/engine_log.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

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

// Why whatever sits at the log's path may not be replaced, or none when the path is free or
// holds our own earlier log. Another user's file, a link, a folder, a FIFO or a device is left
// alone: the temporary folder is shared, and a name there may have been planted.
std::optional<std::string> refusal(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("could not be examined: {}", std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return std::string("is a symbolic link");
  if (!S_ISREG(st.st_mode)) return std::string("is not a regular file");
  if (st.st_uid != ::geteuid()) return fmt::format("is owned by another user (uid {})", st.st_uid);
  if (st.st_nlink != 1) return std::string("has more than one link");
  return std::nullopt;
}

// A fresh, owner-only file beside the log, under a name of its own; -1 when the folder takes
// no new file, with errno saying why. A name that is taken (by anything, a link included) is
// never opened: another is tried.
int create_temporary(const std::string& path, std::string& temporary) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    temporary = path + '.';
    for (const std::uint8_t b : random) temporary += fmt::format("{:02x}", b);
    const int fd = ::open(temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Each start makes a new file and renames it over the log's name, so a reader that opened an
// earlier log (while it was readable, or through a name it kept) sees nothing of this run. The
// log names devices and paths: it is owner-only from its creation, whatever the umask.
int open_log_file(const std::string& path) {
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  std::optional<std::string> why;
  if (fd < 0) {
    // No folder, no permission, a full disk: said like a refusal, and lines go to standard
    // error only.
    why = fmt::format("could not be created: {}", std::strerror(errno));
  } else if (::fchmod(fd, 0600) != 0) {
    why = fmt::format("could not be made private: {}", std::strerror(errno));
  }
  // Looked at last, just before the rename: a rename replaces whatever the name holds then, a
  // link included, without following it.
  if (!why) why = refusal(path);
  if (!why && ::rename(temporary.c_str(), path.c_str()) != 0) {
    why = fmt::format("could not be replaced: {}", std::strerror(errno));
  }
  if (why) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
    }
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
  bool opened = false;
  {
    EngineLogHolder& h = init_engine_log_slot();
    std::lock_guard<std::mutex> g(h.lock);
    if (h.poisoned) {
      if (fd >= 0) ::close(fd);
    } else {
      if (h.fd >= 0) ::close(h.fd);
      h.fd = fd;
      opened = fd >= 0;
    }
  }
  // Only a file that took the line may be said to be open; a refusal has said why already.
  if (opened) engine_log(fmt::format("engine log opened at {} (pid {})", path, process_id()));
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
