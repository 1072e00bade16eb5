// Engine log holder: one per process, created by the first `open_engine_log`; the file is
// written unbuffered so it is complete up to the last line if the process dies.
#include "audio/engine_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <cstdio>
#include <mutex>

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

}  // namespace

std::string engine_log_path() { return temp_folder() + "/quenvar-synth-engine.log"; }

std::string engine_log_stamp(long long ns) {
  if (ns < 0) ns = 0;
  const double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  return fmt::format("[{:.3f}] ", secs);
}

void open_engine_log() {
  const std::string path = engine_log_path();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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
