// Recording capture and the WAV writer. The capture never reallocates: its buffer holds exactly
// the requested frames. The writer reports its failures to the engine log because the page is
// shown the path whether or not the file was written. The file was reserved, empty, when the
// command answered; the writer fills only that file, so it never follows a link or truncates
// what another capture or program wrote.
#include "audio/recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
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
// gone. Without O_TRUNC and with O_NOFOLLOW nothing else at the path is changed by the open.
Opened open_reserved(const std::string& path, int& fd, int& err) noexcept {
  constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  fd = ::open(path.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0666);
  if (fd < 0) {
    err = errno;
    // A link at the name (ELOOP), a name taken since (EEXIST) or a folder (EISDIR).
    return err == ELOOP || err == EEXIST || err == EISDIR ? Opened::Refused : Opened::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !is_reservation(st)) {
    ::close(fd);
    fd = -1;
    return Opened::Refused;
  }
  return Opened::Ok;
}

// Removes a dropped capture's reservation, and nothing that has become anything else.
void discard_reservation(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && is_reservation(st)) ::unlink(path.c_str());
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
        wav_writer_thread(std::move(*owned));
      }
    }).detach();
    job.release();
  } catch (const std::exception& e) {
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
  int fd = -1, err = 0;
  switch (open_reserved(job.path, fd, err)) {
    case Opened::Ok:
      break;
    case Opened::Refused:
      log_quietly("recording not written: '{}' is not the empty file reserved for it", job.path);
      return;
    case Opened::Failed:
      log_quietly("recording not written: cannot create '{}': {}", job.path, std::strerror(err));
      return;
  }
  std::FILE* f = ::fdopen(fd, "wb");  // "w" here neither creates nor truncates
  if (f == nullptr) {
    log_quietly("recording not written: cannot create '{}': {}", job.path, std::strerror(errno));
    ::close(fd);
    return;
  }
  unsigned char header[kWavHeaderBytes];
  wav_header(header, job.sample_rate, 0, 0);
  std::fwrite(header, 1, sizeof header, f);  // rewritten whole when the sizes are known

  // Converted in chunks so the file sees few large writes.
  constexpr std::size_t kChunk = 4096;
  unsigned char buf[kChunk * 2];
  std::size_t lost = 0;
  for (std::size_t at = 0; at < job.samples.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, job.samples.size() - at);
    for (std::size_t i = 0; i < n; ++i)
      put_u16(buf + 2 * i, static_cast<std::uint16_t>(wav_sample(job.samples[at + i])));
    const std::size_t written = std::fwrite(buf, 2, n, f);
    if (written < n) {
      lost += n - written;
      std::clearerr(f);
      // Later samples must still land at their own offsets.
      std::fseek(f, static_cast<long>(kWavHeaderBytes + 2 * (at + n)), SEEK_SET);
    }
  }
  const std::size_t count = job.samples.size();
  job.samples = std::vector<float>();
  if (lost > 0)
    log_quietly("recording '{}': {} of {} samples could not be written", job.path, lost, count);

  const std::uint64_t data = static_cast<std::uint64_t>(count) * 2;
  const std::uint32_t data_bytes =
      data > 0xffffffffu - 36 ? 0xffffffffu - 36 : static_cast<std::uint32_t>(data);
  wav_header(header, job.sample_rate, 36 + data_bytes, data_bytes);
  err = 0;
  if (std::fseek(f, 0, SEEK_SET) != 0 ||
      std::fwrite(header, 1, sizeof header, f) != sizeof header || std::fflush(f) != 0)
    err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0)
    log_quietly("recording '{}' could not be completed: {}", job.path, std::strerror(err));
}
