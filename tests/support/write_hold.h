// Holds a child process's work on its recordings as a stalled disk would: the kernel hands each
// `pwrite` and `close` of the process to this test before it runs (a seccomp listener). Calls of
// the chosen kind on a file whose name ends in ".wav" are let through up to a count; the next one
// is held in the kernel until the process ends. Every other call runs as it would.
#pragma once

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class WriteHold {
 public:
  // Holds the call of system call `nr` (SYS_pwrite64 or SYS_close) that comes after
  // `let_through` of them on recordings.
  WriteHold(long nr, int let_through);
  ~WriteHold();
  WriteHold(const WriteHold&) = delete;
  WriteHold& operator=(const WriteHold&) = delete;

  // In the child, after fork and before exec: installs the filter and hands its listener to the
  // parent. System calls only. False when the kernel refused (the parent learns why).
  bool install_in_child() noexcept;
  // In the parent, after fork: takes the listener and starts answering it. False, with the
  // reason in `why`, when the child could not install the filter.
  bool start(std::string& why);
  // Waits until a call is held.
  bool wait_held(std::chrono::milliseconds timeout);

 private:
  void answer();

  long nr_;
  int let_through_;
  int sock_[2] = {-1, -1};  // the child sends the listener through it
  int listener_ = -1;
  int stop_ = -1;  // an eventfd: the answering thread ends when it is written
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
};
