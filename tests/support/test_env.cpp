#include "support/test_env.h"

#include <cstdlib>
#include <stdexcept>

std::string make_test_dir(const std::string& prefix) {
  const char* base = std::getenv("QS_TEST_TMP");
  std::string tmpl = std::string(base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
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
  return d ? d : ".";
}

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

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
