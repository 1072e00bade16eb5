#include "sys/thread_name.h"

#include <pthread.h>

#include <cstring>

void set_current_thread_name(const char* name) noexcept {
  char buf[16];
  std::strncpy(buf, name, 15);
  buf[15] = '\0';
  pthread_setname_np(pthread_self(), buf);
}
