// The headless driver as a user runs it: a real process, fed a whole script (`run_driver`) or
// one request at a time (`DriverProcess`), with a home of the test's choosing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "support/write_hold.h"

// The driver is built beside the tests: build/src next to build/tests.
inline std::string driver_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" /
          "quenvar-synth-driver")
      .string();
}

// This process's environment with `set` (NAME=VALUE) put in; NAME= alone removes NAME.
inline std::vector<std::string> driver_environment(const std::vector<std::string>& set) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& s : set) replaced = replaced || s.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& s : set) {
    if (s.back() != '=') env.push_back(s);
  }
  return env;
}

inline std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct DriverRun {
  int exit_code = -1;  // -1 when the driver did not exit by itself
  int signal = 0;      // the signal that ended it, if one did
  std::vector<nlohmann::json> answers;
  std::string stdout_text;
  std::string stderr_text;
  std::string hold_refused;  // why the setup's hold could not be put in place ("" when it was)
};

struct DriverSetup {
  std::string script;
  std::string options;  // split at blanks
  std::string home;
  std::vector<std::string> env;           // NAME=VALUE set for the driver; NAME= alone removes NAME
  int closed_pipe = -1;                   // 1 or 2: that stream is a pipe whose reader has gone
  std::vector<std::string> wrapper = {};  // a command that runs the driver, given as its last words
  WriteHold* hold = nullptr;              // holds the driver's work on its recordings
};

// Runs the driver with `script` on its standard input, in a fresh temporary folder, with this
// process's environment plus HOME, XDG_CONFIG_HOME, TMPDIR and `env`.
inline DriverRun run_driver(const DriverSetup& setup) {
  const std::string dir = make_test_dir("qs-driver");
  const std::string in = dir + "/script.jsonl", out = dir + "/answers.jsonl",
                    err = dir + "/stderr.txt";
  std::ofstream(in, std::ios::binary) << setup.script;

  std::vector<std::string> args = setup.wrapper;
  args.push_back(driver_path());
  std::istringstream words(setup.options);
  for (std::string w; words >> w;) args.push_back(w);
  std::vector<std::string> env_set = {"HOME=" + setup.home,
                                      "XDG_CONFIG_HOME=" + setup.home + "/config", "TMPDIR=" + dir};
  env_set.insert(env_set.end(), setup.env.begin(), setup.env.end());
  std::vector<std::string> env = driver_environment(env_set);
  std::vector<char*> argv = c_strings(args), envp = c_strings(env);

  int pipe_ends[2] = {-1, -1};
  if (setup.closed_pipe >= 0) {
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return DriverRun{};
    ::close(pipe_ends[0]);  // nobody will ever read what the driver writes there
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (setup.hold != nullptr && !setup.hold->install_in_child()) ::_exit(126);
    const int fd_in = ::open(in.c_str(), O_RDONLY);
    const int fd_out = setup.closed_pipe == 1
                           ? pipe_ends[1]
                           : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fd_err = setup.closed_pipe == 2
                           ? pipe_ends[1]
                           : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd_in < 0 || fd_out < 0 || fd_err < 0) ::_exit(127);
    ::dup2(fd_in, 0);
    ::dup2(fd_out, 1);
    ::dup2(fd_err, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (setup.closed_pipe >= 0) ::close(pipe_ends[1]);
  DriverRun r;
  if (setup.hold != nullptr && !setup.hold->start(r.hold_refused) && r.hold_refused.empty())
    r.hold_refused = "the hold did not start";
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.stdout_text = read_file(out);
  r.stderr_text = read_file(err);
  std::istringstream lines(r.stdout_text);
  for (std::string line; std::getline(lines, line);)
    r.answers.push_back(nlohmann::json::parse(line, nullptr, false));
  return r;
}

inline DriverRun run_driver(const std::string& script, const std::string& options,
                            const std::string& home) {
  return run_driver(DriverSetup{script, options, home, {}, -1});
}

// The driver fed one request at a time: the test acts between an answer and the next request.
// Its home is `home`; its engine log goes to home/tmp, and its standard error too unless
// `err_fd` gives another. `hold`, when given, holds its work on its recordings.
class DriverProcess {
 public:
  DriverProcess(const std::string& home, const std::string& options, int err_fd = -1,
                WriteHold* hold = nullptr) {
    const std::string tmp = home + "/tmp";
    std::filesystem::create_directories(tmp);
    std::vector<std::string> args = {driver_path()};
    std::istringstream words(options);
    for (std::string w; words >> w;) args.push_back(w);
    std::vector<std::string> env = driver_environment(
        {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config", "TMPDIR=" + tmp});
    std::vector<char*> argv = c_strings(args), envp = c_strings(env);
    const std::string err = tmp + "/stderr.txt";
    std::signal(SIGPIPE, SIG_IGN);  // a driver that has gone fails the write, not the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (hold != nullptr && !hold->install_in_child()) ::_exit(126);
      const int fd_err =
          err_fd >= 0 ? err_fd : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd_err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(fd_err, 2) < 0)
        ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (hold != nullptr && pid_ > 0 && !hold->start(hold_refused_) && hold_refused_.empty())
      hold_refused_ = "the hold did not start";
  }
  ~DriverProcess() { end_input(); }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // Sends one request line and returns its answer (null when none comes within 30 s).
  nlohmann::json ask(const nlohmann::json& request) {
    const std::string line = request.dump() + "\n";
    if (to_ < 0 || ::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return nullptr;
    for (std::size_t nl; (nl = pending_.find('\n')) == std::string::npos;) {
      pollfd p{from_, POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 30000) <= 0) return nullptr;
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return nullptr;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t nl = pending_.find('\n');
    const std::string answer = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return nlohmann::json::parse(answer, nullptr, false);
  }

  pid_t pid() const { return pid_; }
  // Why the hold asked for could not be put in place; "" when it was, or none was asked for.
  const std::string& hold_refused() const { return hold_refused_; }

  // Ends the driver's input without waiting for it to exit.
  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // Ends the driver's input and waits for it to exit; answers its exit status (-1 when it did
  // not exit by itself).
  int end_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int exit_code_ = -1;
  std::string pending_;
  std::string hold_refused_;
};
