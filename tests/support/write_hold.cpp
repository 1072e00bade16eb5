#include "support/write_hold.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;  // no filter is installed: the tests that need one skip
#endif

long seccomp_call(unsigned op, unsigned flags, void* args) {
  return ::syscall(SYS_seccomp, op, flags, args);
}

// The file a descriptor of thread `tid` names; "" when it cannot be read.
std::string file_of(pid_t tid, unsigned long long fd) {
  const std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The path that a call of thread `tid` passes at `address`; "" when it cannot be read.
std::string path_of(pid_t tid, unsigned long long address) {
  const std::string mem = "/proc/" + std::to_string(tid) + "/mem";
  const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  char path[4096];
  const ssize_t n = ::pread(fd, path, sizeof path, static_cast<off_t>(address));
  ::close(fd);
  if (n <= 0) return std::string();
  return std::string(path, ::strnlen(path, static_cast<std::size_t>(n)));
}

bool names_a_recording(const std::string& file) {
  return file.size() > 4 && file.compare(file.size() - 4, 4, ".wav") == 0;
}

// The file a held call is about: its descriptor's, or for unlinkat the name it passes.
std::string call_file(const seccomp_notif& req) {
  if (req.data.nr == SYS_unlinkat) return path_of(static_cast<pid_t>(req.pid), req.data.args[1]);
  return file_of(static_cast<pid_t>(req.pid), req.data.args[0]);
}

// Sends system call `nr` of this process (and of the threads and programs it starts) to
// `action`; every other call runs. Answers what seccomp answered (a listener's descriptor for
// SECCOMP_FILTER_FLAG_NEW_LISTENER), -1 with errno set when it was refused. System calls only.
long filter_call(long nr, unsigned action, unsigned flags) noexcept {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (kArch == 0) {
    errno = ENOSYS;
    return -1;
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  return seccomp_call(SECCOMP_SET_MODE_FILTER, flags, &prog);
}

}  // namespace

bool refuse_calls(long nr, int err, std::string& why) {
  const unsigned action = SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA);
  if (filter_call(nr, action, 0) != 0) {
    why = std::string("the kernel refuses a seccomp filter here: ") + std::strerror(errno);
    return false;
  }
  return true;
}

WriteHold::WriteHold(long nr, int let_through) : nr_(nr), let_through_(let_through) {
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sock_) != 0) sock_[0] = sock_[1] = -1;
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  release_ = ::eventfd(0, EFD_CLOEXEC);
}

WriteHold::~WriteHold() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
  }
  for (int fd : {sock_[0], sock_[1], listener_, stop_, release_})
    if (fd >= 0) ::close(fd);
}

bool WriteHold::install_in_child() noexcept {
  // Only the chosen call goes to the listener; every other call runs without it.
  const int listener =
      static_cast<int>(filter_call(nr_, SECCOMP_RET_USER_NOTIF, SECCOMP_FILTER_FLAG_NEW_LISTENER));
  int err = listener < 0 ? errno : 0;
  // The reason travels as the message; the listener, when there is one, beside it.
  iovec iov{&err, sizeof err};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (listener >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &listener, sizeof listener);
  }
  // The listener is close-on-exec: the driver does not inherit it.
  const bool sent = ::sendmsg(sock_[1], &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof err);
  return sent && listener >= 0;
}

bool WriteHold::start(std::string& why) {
  if (sock_[1] >= 0) ::close(sock_[1]);
  sock_[1] = -1;
  int err = 0;
  iovec iov{&err, sizeof err};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  pollfd p{sock_[0], POLLIN, 0};
  if (sock_[0] < 0 || ::poll(&p, 1, 10000) <= 0 ||
      ::recvmsg(sock_[0], &msg, MSG_CMSG_CLOEXEC) <= 0) {
    why = "the child never said whether it installed the filter";
    return false;
  }
  if (const cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS)
    std::memcpy(&listener_, CMSG_DATA(c), sizeof listener_);
  if (listener_ < 0) {
    why = std::string("the kernel refuses a seccomp listener here: ") + std::strerror(err);
    return false;
  }
  thread_ = std::thread([this] { answer(); });
  return true;
}

bool WriteHold::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, timeout, [&] { return held_; });
}

void WriteHold::release() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(release_, &one, sizeof one);
}

void WriteHold::answer() {
  seccomp_notif_sizes sizes{};
  if (seccomp_call(SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<unsigned char> req_buf(
      std::max<std::size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<unsigned char> resp_buf(
      std::max<std::size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  const auto run_on = [&](std::uint64_t id) {
    std::fill(resp_buf.begin(), resp_buf.end(), 0);
    auto* resp = reinterpret_cast<seccomp_notif_resp*>(resp_buf.data());
    resp->id = id;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, resp);  // ENOENT: the caller has gone
  };
  int seen = 0;
  std::optional<std::uint64_t> held;
  for (;;) {
    pollfd p[3] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}, {release_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[2].revents != 0) {
      std::uint64_t n = 0;
      [[maybe_unused]] const ssize_t r = ::read(release_, &n, sizeof n);
      if (held) run_on(*held);
      held.reset();
      continue;
    }
    if ((p[0].revents & POLLIN) == 0) return;  // the process has ended
    std::fill(req_buf.begin(), req_buf.end(), 0);
    auto* req = reinterpret_cast<seccomp_notif*>(req_buf.data());
    if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    if (names_a_recording(call_file(*req)) && seen++ == let_through_) {
      // Not answered until released: the call waits in the kernel.
      held = req->id;
      std::lock_guard<std::mutex> g(lock_);
      held_ = true;
      changed_.notify_all();
      continue;
    }
    run_on(req->id);
  }
}
