#include "support/test_env.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/descendants.h"

namespace {

// Every folder a test program makes lives in one folder of its own, which goes when the
// program ends, failed tests or not. TMPDIR points there too, so the engine log, the web
// engine, xvfb-run and every child process put their temporary files inside it; a child that
// is this program again (a death test) nests its own folder there as well.
char g_run_dir[PATH_MAX];
pid_t g_run_owner = 0;

// Removes `path` and all below it; folders a test left without write or search rights too.
void remove_tree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  if (DIR* d = ::opendir(path.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        remove_tree(path + "/" + e->d_name);
    }
    ::closedir(d);
  }
  ::rmdir(path.c_str());
}

void remove_run_dir() {
  // A forked child that exits normally runs this too; only the maker removes the folder.
  if (g_run_dir[0] == '\0' || ::getpid() != g_run_owner) return;
  // The web engine's helper processes end only once they notice this process is gone, and until
  // then they keep writing into its folder (caches, their data): a folder removed before they
  // end can come back. So whatever this program started and still runs is ended first.
  if (!end_descendants(std::chrono::seconds(5)))
    std::fprintf(stderr, "processes of this test program did not end\n");
  // A thread that is still running (an engine never stops) may add a file meanwhile.
  for (int i = 0; i < 3 && ::access(g_run_dir, F_OK) == 0; ++i) remove_tree(g_run_dir);
  if (::access(g_run_dir, F_OK) == 0)
    std::fprintf(stderr, "test folder left behind: %s\n", g_run_dir);
}

// Before every other initialiser of the program, so that nothing has read TMPDIR yet (GLib
// keeps the first answer for the process).
__attribute__((constructor(101))) void make_run_dir() {
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || *base == '\0') base = "/tmp";
  std::snprintf(g_run_dir, sizeof g_run_dir, "%s/qs-test-%s-XXXXXX", base,
                program_invocation_short_name);
  if (::mkdtemp(g_run_dir) == nullptr) {
    std::fprintf(stderr, "cannot make a test folder under %s: %s\n", base, std::strerror(errno));
    std::exit(1);
  }
  g_run_owner = ::getpid();
  ::setenv("TMPDIR", g_run_dir, 1);
  std::atexit(remove_run_dir);
}

}  // namespace

std::string make_test_dir(const std::string& prefix) {
  std::string tmpl = std::string(g_run_dir) + "/" + prefix + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

std::string use_private_tmpdir() {
  static const std::string dir = make_test_dir("qs-tmp");
  setenv("TMPDIR", dir.c_str(), 1);
  return dir;
}

std::string source_dir() {
  const char* d = std::getenv("QS_SOURCE_DIR");
  return d != nullptr && *d != '\0' ? d : QS_SOURCE_ROOT;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

StderrCapture::StderrCapture() {
  path_ = make_test_dir("qs-stderr") + "/stderr.txt";
  fflush(stderr);
  saved_fd_ = dup(STDERR_FILENO);
  const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  dup2(fd, STDERR_FILENO);
  close(fd);
}

StderrCapture::~StderrCapture() {
  fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
}

std::string StderrCapture::text() const {
  fflush(stderr);
  return read_file(path_);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_threads_named(const std::string& prefix) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (name.rfind(prefix.substr(0, 15), 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

WavSizes wav_sizes(const std::string& path) {
  const std::string b = read_file(path);
  WavSizes w;
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
      b.compare(36, 4, "data") != 0)
    return w;
  const auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  w.found = true;
  w.file_bytes = b.size();
  w.riff = u32(4);
  w.data = u32(40);
  return w;
}
