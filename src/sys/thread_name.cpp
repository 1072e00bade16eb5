#include "sys/thread_name.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

void set_current_thread_name(const char* name) noexcept {
  char buf[16];
  std::strncpy(buf, name, 15);
  buf[15] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

void set_current_thread_name_to_process() noexcept {
  // The process's name is its main thread's, which listings show for the process; from any
  // thread, /proc/self is the process. It holds at most 15 bytes and a newline.
  char name[16] = {};
  ssize_t n = -1;
  const int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    n = ::read(fd, name, 15);
    ::close(fd);
  }
  if (n <= 0) {
    set_current_thread_name(program_invocation_short_name);
    return;
  }
  name[std::strcspn(name, "\n")] = '\0';
  pthread_setname_np(pthread_self(), name);
}
