// Recording capture and the WAV writer. The capture never reallocates: its buffer holds exactly
// the requested frames. The writer reports its failures to the engine log because the page is
// shown the path whether or not the file was written. The file was reserved, empty, when the
// command answered; the writer fills only that file, so it never follows a link or truncates
// what another capture or program wrote. Whatever it leaves has a header that tells the truth.
#include "audio/recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "audio/engine_log.h"
#include "sys/thread_name.h"

namespace {

std::uint64_t frames_for(float seconds, float sr) noexcept {
  const float v = seconds * sr;
  if (!(v > 0.0f)) return 0;
  if (v >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t rate_label(float sr) noexcept {
  if (!(sr > 0.0f)) return 0;
  if (sr >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sr);
}

template <class... A>
void log_quietly(fmt::format_string<A...> text, A&&... args) noexcept {
  try {
    engine_log(fmt::format(text, std::forward<A>(args)...));
  } catch (...) {
    // A log line that cannot be built is not worth stopping the worker or the writer for.
  }
}

void put_u16(unsigned char* p, std::uint16_t v) noexcept {
  p[0] = static_cast<unsigned char>(v & 0xff);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

void wav_header(unsigned char* h, std::uint32_t sample_rate, std::uint32_t riff_bytes,
                std::uint32_t data_bytes) noexcept {
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, riff_bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 2);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, sample_rate * 4);
  put_u16(h + 32, 4);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_bytes);
}

// The empty regular file of this user with a single name: what a reservation looks like until
// its writer fills it.
bool is_reservation(const struct stat& st) noexcept {
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 && st.st_size == 0;
}

enum class Opened { Ok, Refused, Failed };

// The capture's own file, opened for writing: its reservation, or a file made here when that has
// gone. Anything else at the name is refused before it is opened, and the open itself neither
// follows a link, truncates, nor waits: a FIFO put there in between fails at once or is seen by
// the fstat.
Opened open_reserved(const std::string& path, int& fd, int& err) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!is_reservation(st)) return Opened::Refused;
  } else if (errno != ENOENT) {
    err = errno;
    return Opened::Failed;
  }
  constexpr int kFlags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    err = errno;
    // A link (ELOOP), a name taken since (EEXIST), a folder (EISDIR), a FIFO without a reader or
    // a socket (ENXIO), a device without its driver (ENODEV).
    return err == ELOOP || err == EEXIST || err == EISDIR || err == ENXIO || err == ENODEV
               ? Opened::Refused
               : Opened::Failed;
  }
  if (::fstat(fd, &st) != 0 || !is_reservation(st)) {
    ::close(fd);
    fd = -1;
    return Opened::Refused;
  }
  // A regular file: from here on the writes may wait as writes do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    fd = -1;
    return Opened::Failed;
  }
  return Opened::Ok;
}

// Removes a dropped capture's reservation, and nothing that has become anything else. Looks at
// the name without opening it, so nothing there can make it wait.
void discard_reservation(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && is_reservation(st)) ::unlink(path.c_str());
}

// Writes all `len` bytes at `offset`, through short writes and signals; answers how many reached
// the file, with the reason in `err` when not all did.
std::size_t pwrite_all(int fd, const unsigned char* p, std::size_t len, std::uint64_t offset,
                       int& err) noexcept {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, p + done, len - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EIO;
      break;
    }
  }
  return done;
}

// The name still gives the file we opened: nothing put there since is removed in its place.
bool names_file(const std::string& path, const struct stat& file) noexcept {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

// The header's sizes are 32-bit: a file never holds more frames than it can count.
constexpr std::uint64_t kMaxDataFrames = (0xffffffffu - 36u) / 4u;

// Fills the open reservation; answers the log line, empty when the file is complete.
std::string write_wav(const RecordingJob& job, int fd) {
  struct stat file {};
  ::fstat(fd, &file);
  const auto not_written = [&](const char* what, int err) {
    if (names_file(job.path, file)) ::unlink(job.path.c_str());
    ::close(fd);
    return fmt::format("recording not written: cannot {} '{}': {}", what, job.path,
                       std::strerror(err));
  };
  unsigned char header[kWavHeaderBytes];
  wav_header(header, job.sample_rate, 0, 0);  // rewritten whole when the sizes are known
  int err = 0;
  if (pwrite_all(fd, header, sizeof header, 0, err) < sizeof header)
    return not_written("write", err);

  // Converted in chunks so the file sees few large writes; the first failure ends the data.
  constexpr std::size_t kChunk = 4096;
  unsigned char buf[kChunk * 2];
  std::uint64_t bytes = 0;
  for (std::size_t at = 0; at < job.samples.size() && err == 0; at += kChunk) {
    const std::size_t n = std::min(kChunk, job.samples.size() - at);
    for (std::size_t i = 0; i < n; ++i)
      put_u16(buf + 2 * i, static_cast<std::uint16_t>(wav_sample(job.samples[at + i])));
    bytes += pwrite_all(fd, buf, 2 * n, kWavHeaderBytes + bytes, err);
  }
  const std::size_t count = job.samples.size();
  if (bytes / 4 > kMaxDataFrames && err == 0) err = EFBIG;
  const std::uint64_t frames = std::min<std::uint64_t>(bytes / 4, kMaxDataFrames);
  if (err != 0 && frames == 0) return not_written("write", err);
  const std::uint64_t data = frames * 4;
  // A frame cut in two would put the next one's left where a right belongs: it goes.
  if (data != bytes && ::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0)
    return not_written("finish", errno);
  wav_header(header, job.sample_rate, static_cast<std::uint32_t>(36 + data),
             static_cast<std::uint32_t>(data));
  int fin = 0;
  if (pwrite_all(fd, header, sizeof header, 0, fin) < sizeof header)
    return not_written("finish", fin);
  // A failed close may have lost what the writes handed over: the file cannot be vouched for.
  if (::close(fd) != 0 && errno != EINTR) {
    fin = errno;
    if (names_file(job.path, file)) ::unlink(job.path.c_str());
    return fmt::format("recording not written: cannot finish '{}': {}", job.path,
                       std::strerror(fin));
  }
  if (err == 0) return std::string();
  return fmt::format("recording '{}' cut short: {} of {} samples written ({})", job.path,
                     frames * 2, count, std::strerror(err));
}

// What the writer thread does with its job; the path stays in the job for the settling.
void run_writer(RecordingJob& job) noexcept {
  int fd = -1, err = 0;
  switch (open_reserved(job.path, fd, err)) {
    case Opened::Ok:
      break;
    case Opened::Refused:
      log_quietly("recording not written: '{}' is not the empty file reserved for it", job.path);
      return;
    case Opened::Failed:
      discard_reservation(job.path);  // an empty file is no recording
      log_quietly("recording not written: cannot create '{}': {}", job.path, std::strerror(err));
      return;
  }
  std::string line;
  try {
    line = write_wav(job, fd);
  } catch (...) {
    // Only the log line's text can fail to be built; the file work is done.
  }
  job.samples = std::vector<float>();
  if (!line.empty()) log_quietly("{}", line);
}

struct PendingRecordings {
  std::mutex lock;
  std::condition_variable settled;
  std::map<std::string, int> paths;  // path to the number of its unsettled recordings
};

PendingRecordings& pending() {
  static PendingRecordings* p = new PendingRecordings;  // never destroyed: writers may outlive exit
  return *p;
}

// Runs the job on a new detached thread, which carries the process's name, not the worker's it
// would inherit. The job stays ours until the thread has started, so a failed start can still
// name it.
void start_job_thread(std::unique_ptr<RecordingJob> job) noexcept {
  try {
    RecordingJob* raw = job.get();
    std::thread([raw] {
      // Named here, not by the worker: the spawn stays as cheap as it was.
      set_current_thread_name_to_process();
      std::unique_ptr<RecordingJob> owned(raw);
      if (owned->dropped) {
        discard_reservation(owned->path);
      } else {
        run_writer(*owned);
      }
      // Last, after the log line: whoever waits to end the process has all of it.
      recording_pending_settle(owned->path);
    }).detach();
    job.release();
  } catch (const std::exception& e) {
    // The worker settles nothing (that takes a lock): the recording stays pending, and the
    // bounded wait at the end removes its file.
    if (job->dropped) {
      log_quietly("empty file of a dropped recording left at '{}': thread failed to start: {}",
                  job->path, e.what());
    } else {
      log_quietly("recording not written to '{}': writer thread failed to start: {}", job->path,
                  e.what());
    }
  }
}

// A capture that will never be written gives its reservation to a thread that removes it: the
// worker does no file work.
void drop_reservation(std::string&& path) noexcept {
  if (path.empty()) return;
  std::unique_ptr<RecordingJob> job;
  try {
    job = std::make_unique<RecordingJob>();
  } catch (...) {
    log_quietly("empty file of a dropped recording left at '{}': no memory to remove it", path);
    return;
  }
  job->path = std::move(path);
  job->dropped = true;
  start_job_thread(std::move(job));
}

}  // namespace

std::int16_t wav_sample(float s) noexcept {
  if (!(s >= -1.0f)) s = -1.0f;  // below -1 or NaN
  if (s > 1.0f) s = 1.0f;
  return static_cast<std::int16_t>(s * 32767.0f);
}

bool start_recording(Recording& rec, float duration_sec, std::string path, std::uint64_t now,
                     float sr) noexcept {
  const std::uint64_t frames = frames_for(duration_sec, sr);
  if (rec.active) drop_reservation(std::move(rec.path));
  rec.path = std::string();
  rec.samples = std::vector<float>();
  rec.active = false;
  try {
    if (frames > rec.samples.max_size() / 2) throw std::length_error("capture too long");
    rec.samples.reserve(static_cast<std::size_t>(frames * 2));
  } catch (...) {
    rec.samples = std::vector<float>();
    log_quietly("recording refused: no memory for {} frames", frames);
    drop_reservation(std::move(path));
    return false;
  }
  rec.end_frame = now + frames;
  rec.path = std::move(path);
  rec.active = true;
  return true;
}

void capture_frame(Recording& rec, float y, std::uint64_t position, float sr) noexcept {
  if (!rec.active) return;
  // The reserve covers every frame up to end_frame, so these never reallocate.
  if (rec.samples.size() + 2 <= rec.samples.capacity()) {
    rec.samples.push_back(y);
    rec.samples.push_back(y);
  }
  if (position + 1 >= rec.end_frame) finish_recording(rec, sr);
}

void capture_block(Recording& rec, const float* y, std::size_t n, std::uint64_t position,
                   float sr) noexcept {
  for (std::size_t i = 0; i < n && rec.active; ++i) capture_frame(rec, y[i], position + i, sr);
}

void stop_recording(Recording& rec, float sr) noexcept {
  if (rec.active) finish_recording(rec, sr);
}

void finish_recording(Recording& rec, float sr) noexcept {
  rec.active = false;
  std::unique_ptr<RecordingJob> job;
  try {
    job = std::make_unique<RecordingJob>(
        RecordingJob{std::move(rec.path), std::move(rec.samples), rate_label(sr)});
  } catch (...) {
    log_quietly("recording not written: no memory to hand it to a writer");
  }
  rec.path = std::string();
  rec.samples = std::vector<float>();
  if (job) start_job_thread(std::move(job));
}

void wav_writer_thread(RecordingJob job) noexcept {
  run_writer(job);
}

void recording_pending_add(const std::string& path) {
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  ++p.paths[path];
}

void recording_pending_settle(const std::string& path) noexcept {
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  const auto it = p.paths.find(path);
  if (it == p.paths.end()) return;  // removed at the bound already, or never added
  if (--it->second == 0) p.paths.erase(it);
  if (p.paths.empty()) p.settled.notify_all();
}

std::size_t recording_pending_count() noexcept {
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  std::size_t n = 0;
  for (const auto& [path, count] : p.paths) n += static_cast<std::size_t>(count);
  return n;
}

bool recording_pending_wait(std::chrono::steady_clock::time_point deadline) noexcept {
  PendingRecordings& p = pending();
  std::unique_lock<std::mutex> g(p.lock);
  return p.settled.wait_until(g, deadline, [&] { return p.paths.empty(); });
}

std::vector<std::string> recording_pending_remove_all() noexcept {
  PendingRecordings& p = pending();
  std::vector<std::string> removed;
  // Under the lock: a writer that settles first keeps its finished file.
  std::lock_guard<std::mutex> g(p.lock);
  for (const auto& [path, count] : p.paths) {
    // The reservation or the writer's file; whatever else was put at the name stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        st.st_nlink == 1)
      ::unlink(path.c_str());
    try {
      removed.push_back(path);
    } catch (...) {
      // The file is gone either way; only the report misses it.
    }
  }
  p.paths.clear();
  return removed;
}
