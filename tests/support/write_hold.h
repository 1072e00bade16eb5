// Holds a child process's work on its recordings as a stalled disk would: the kernel hands each
// call of the chosen kind (`pwrite`, `close` or `unlinkat`) to this test before it runs (a
// seccomp listener). Calls on a file whose name ends in ".wav" are let through up to a count; the
// next one is held in the kernel until the test releases it or the process ends. Every other call
// runs as it would.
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
  // Holds the call of system call `nr` (SYS_pwrite64, SYS_close or SYS_unlinkat) that comes
  // after `let_through` of them on recordings.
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
  // Lets the held call run on, as a disk that recovers; every later call runs as it would.
  void release();

 private:
  void answer();

  long nr_;
  int let_through_;
  int sock_[2] = {-1, -1};  // the child sends the listener through it
  int listener_ = -1;
  int stop_ = -1;     // an eventfd: the answering thread ends when it is written
  int release_ = -1;  // an eventfd: the held call runs on when it is written
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool held_ = false;
};

// From now on every call of system call `nr` in this process fails with `err`, as a file system
// that refuses it would (a read-only one, say). For a child process of a test: it cannot be
// undone. False, with the reason in `why`, when the kernel refused the filter.
bool refuse_calls(long nr, int err, std::string& why);
