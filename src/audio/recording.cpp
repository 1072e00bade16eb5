// Recording capture, the WAV writer and the pending recordings. The capture never reallocates:
// its buffer holds exactly the requested frames. The writer reports its failures to the engine
// log because the page is shown the path whether or not the file was written. The file was made,
// empty, when the command answered, and the writer fills it through the descriptor that made it:
// nothing at the path is ever opened, so the sound cannot be sent through a link, into another
// folder or over what another program wrote. Whatever it leaves has a header that tells the
// truth.
#include "audio/recording.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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

// The header's sizes are 32-bit: a file never holds more frames than it can count.
constexpr std::uint64_t kMaxDataFrames = (0xffffffffu - 36u) / 4u;

// How long the end of the process waits for a writer to let go of its file before it gives the
// recording up without it. That covers a writer stopped before its call reaches the file system
// (a thread not run, a call held on its way in): a write held inside the file system keeps the
// file's own lock, so emptying or removing that file waits for the write anyway, and a process
// cannot end while one of its writes is held in the kernel.
constexpr auto kWriterLetGo = std::chrono::milliseconds(250);

// Open: its writer, if one runs, is at work on the file. Finished: the writer's work on the file
// is done, whatever its outcome. Abandoned: given up at the end of the process, which emptied or
// removed the file; its writer touches it no more.
enum class FileState : std::uint8_t { Open, Finished, Abandoned };

// A recording handed to the engine and not settled yet. Shared between the registry and the
// thread that works on it, so that the end of the process never closes a descriptor that the
// thread still uses.
struct PendingRecording {
  explicit PendingRecording(Reservation&& r, dev_t d, ino_t i)
      : reservation(std::move(r)), dev(d), ino(i) {}
  Reservation reservation;
  dev_t dev = 0;  // the reserved file, as made: what its name must still give to be removed
  ino_t ino = 0;
  // Held by the writer through each step on the file, so the end of the process does not cut
  // into one: it takes the lock before it gives the recording up.
  std::timed_mutex writing;
  std::atomic<FileState> state{FileState::Open};
};

struct PendingRecordings {
  std::mutex lock;
  std::condition_variable settled;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::shared_ptr<PendingRecording>> entries;
  std::atomic<std::size_t> lost{0};
};

PendingRecordings& pending() {
  static PendingRecordings* p = new PendingRecordings;  // never destroyed: writers may outlive exit
  return *p;
}

// The file has no name left: deleted, alone or with its folder.
bool deleted(int fd) noexcept {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

// What became of a reserved file that was to be removed.
struct Removal {
  ReservedFile what = ReservedFile::Gone;
  int err = 0;  // Kept: why it could not be removed
};

// Removes the reserved file if its name in its folder still gives that very file: one renamed
// away stays where it went, and whatever was put at the name stays too. The name is looked at,
// never opened, so nothing there can make it wait. A removal the system refuses (a read-only
// file system, a folder made read-only) leaves the file at its path, and says why.
Removal remove_reserved(const PendingRecording& p) noexcept {
  const Reservation& r = p.reservation;
  const auto away = [&] {
    return Removal{deleted(r.file) ? ReservedFile::Deleted : ReservedFile::Moved, 0};
  };
  if (r.dir < 0) return away();
  struct stat st {};
  if (::fstatat(r.dir, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? away() : Removal{ReservedFile::Kept, errno};
  if (st.st_dev != p.dev || st.st_ino != p.ino) return away();
  if (::unlinkat(r.dir, r.name.c_str(), 0) == 0) return Removal{ReservedFile::Removed, 0};
  return errno == ENOENT ? away() : Removal{ReservedFile::Kept, errno};
}

// Where the open file is now, as the kernel names it; "" when that cannot be read.
std::string where_now(int fd) {
  char link[PATH_MAX];
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof link) return std::string();
  return std::string(link, static_cast<std::size_t>(n));
}

void count_loss() noexcept {
  pending().lost.fetch_add(1);
}

// The recording's entry; null when it is no longer pending.
std::shared_ptr<PendingRecording> pending_find(std::uint64_t id) noexcept {
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  const auto it = p.entries.find(id);
  return it == p.entries.end() ? nullptr : it->second;
}

// Runs one of the writer's steps on the file, unless the recording has been given up. A step
// answers the recording's end when it finishes the work on the file, and none while work is
// left. Answers false when the recording was given up: nothing more is done to the file.
template <class Step>
bool file_step(PendingRecording& e, Step&& step) {
  std::lock_guard<std::timed_mutex> g(e.writing);
  if (e.state.load() == FileState::Abandoned) return false;
  const std::optional<RecordingEnd> end = step();
  FileState open = FileState::Open;
  if (end && e.state.compare_exchange_strong(open, FileState::Finished)) {
    if (*end == RecordingEnd::Lost) count_loss();
    return true;
  }
  if (e.state.load() == FileState::Abandoned) {
    // The end stopped waiting for this step (a write held in the kernel) and emptied the file
    // meanwhile: what the step put there afterwards does not stay either.
    (void)::ftruncate(e.reservation.file, 0);
    return false;
  }
  return true;
}

// Writes the samples into the reserved file; answers the log line, empty when the file is
// complete or the recording was given up.
std::string write_wav(const RecordingJob& job, PendingRecording& e) {
  const int fd = e.reservation.file;
  const auto not_written = [&](const char* what, int err) {
    // A file that cannot be vouched for goes; one renamed away keeps nothing that looks like a
    // recording under its new name.
    const bool kept = file_step(e, [&] {
      if (remove_reserved(e).what != ReservedFile::Removed) (void)::ftruncate(fd, 0);
      return std::optional<RecordingEnd>(RecordingEnd::Lost);
    });
    if (!kept) return std::string();
    return fmt::format("recording not written: cannot {} '{}': {}", what, job.path,
                       std::strerror(err));
  };
  const auto deleted_line = [&] {
    return fmt::format("recording not written: '{}' was deleted during the recording", job.path);
  };
  int err = 0;
  bool gone = false;
  if (!file_step(e, [&]() -> std::optional<RecordingEnd> {
        // A file deleted during its recording was thrown away: it is not brought back.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          err = errno;
          return std::nullopt;
        }
        gone = st.st_nlink == 0;
        if (gone) return RecordingEnd::Lost;
        return std::nullopt;
      }))
    return std::string();
  if (err != 0) return not_written("write", err);
  if (gone) return deleted_line();

  unsigned char header[kWavHeaderBytes];
  wav_header(header, job.sample_rate, 0, 0);  // rewritten whole when the sizes are known
  std::size_t put = 0;
  if (!file_step(e, [&]() -> std::optional<RecordingEnd> {
        put = pwrite_all(fd, header, sizeof header, 0, err);
        return std::nullopt;
      }))
    return std::string();
  if (put < sizeof header) return not_written("write", err);

  // Converted in chunks so the file sees few large writes; the first failure ends the data.
  constexpr std::size_t kChunk = 4096;
  unsigned char buf[kChunk * 2];
  std::uint64_t bytes = 0;
  for (std::size_t at = 0; at < job.samples.size() && err == 0; at += kChunk) {
    const std::size_t n = std::min(kChunk, job.samples.size() - at);
    for (std::size_t i = 0; i < n; ++i)
      put_u16(buf + 2 * i, static_cast<std::uint16_t>(wav_sample(job.samples[at + i])));
    if (!file_step(e, [&]() -> std::optional<RecordingEnd> {
          bytes += pwrite_all(fd, buf, 2 * n, kWavHeaderBytes + bytes, err);
          return std::nullopt;
        }))
      return std::string();
  }
  const std::size_t count = job.samples.size();
  if (bytes / 4 > kMaxDataFrames && err == 0) err = EFBIG;
  const std::uint64_t frames = std::min<std::uint64_t>(bytes / 4, kMaxDataFrames);
  if (err != 0 && frames == 0) return not_written("write", err);
  const std::uint64_t data = frames * 4;
  int fin = 0;
  bool finished = false;
  if (!file_step(e, [&]() -> std::optional<RecordingEnd> {
        // Looked at again as the file is completed: one deleted while it was written (or moved
        // to another drive, a copy and a delete) is lost, whatever reached it.
        if (deleted(fd)) {
          gone = true;
          return RecordingEnd::Lost;
        }
        // The file ends where the header says: a frame cut in two would put the next one's left
        // where a right belongs, and bytes something else wrote into the file past the data are
        // no sound.
        if (::ftruncate(fd, static_cast<off_t>(kWavHeaderBytes + data)) != 0) {
          fin = errno;
          return std::nullopt;
        }
        wav_header(header, job.sample_rate, static_cast<std::uint32_t>(36 + data),
                   static_cast<std::uint32_t>(data));
        if (pwrite_all(fd, header, sizeof header, 0, fin) < sizeof header) return std::nullopt;
        finished = true;
        return err == 0 ? RecordingEnd::Written : RecordingEnd::Lost;
      }))
    return std::string();
  if (gone) return deleted_line();
  if (!finished) return not_written("finish", fin);
  // A failed close may have lost what the writes handed over: the file cannot be vouched for. The
  // descriptor stays the registry's; a copy of it is closed for the answer.
  const int probe = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0 && ::close(probe) != 0 && errno != EINTR) {
    fin = errno;
    if (err == 0) count_loss();  // counted as written when the data was done
    if (remove_reserved(e).what != ReservedFile::Removed) (void)::ftruncate(fd, 0);
    return fmt::format("recording not written: cannot finish '{}': {}", job.path,
                       std::strerror(fin));
  }
  if (err == 0) return std::string();
  return fmt::format("recording '{}' cut short: {} of {} samples written ({})", job.path,
                     frames * 2, count, std::strerror(err));
}

// What the writer thread does with its job; the id stays in the job for the settling.
void run_writer(RecordingJob& job) noexcept {
  // None: given up at the end of the process already, or never reserved.
  const std::shared_ptr<PendingRecording> entry = pending_find(job.id);
  if (!entry) return;
  std::string line;
  try {
    line = write_wav(job, *entry);
  } catch (...) {
    // Only the log line's text can fail to be built; the file work is done.
  }
  job.samples = std::vector<float>();
  if (!line.empty()) log_quietly("{}", line);
}

// Settles a recording that will never be written, in this order: its reserved file removed (or
// found moved or deleted), its loss counted, its line said by `say`, and only then is it
// forgotten, so that whoever waits to end the process finds all of that done. The end of the
// process is kept out as it is from the writer's steps; a recording it gave up already is its
// own, and nothing more is done to it or said of it here. One not pending (never reserved) is
// said as Gone.
template <class Say>
void withdraw(std::uint64_t id, RecordingEnd end, Say&& say) noexcept {
  const std::shared_ptr<PendingRecording> entry = pending_find(id);
  if (!entry) {
    say(Removal{});
    return;
  }
  PendingRecording& e = *entry;
  {
    std::lock_guard<std::timed_mutex> g(e.writing);
    if (e.state.load() == FileState::Abandoned) return;
    const Removal r = remove_reserved(e);
    FileState open = FileState::Open;
    if (!e.state.compare_exchange_strong(open, FileState::Finished)) return;
    if (end == RecordingEnd::Lost) count_loss();
    say(r);
  }
  recording_pending_settle(id);
}

// One line for a recording that was dropped or refused, and what became of its empty file:
// "KIND recording 'PATH': WHY; FILE", or "KIND recording 'PATH': FILE" with no `why`.
void say_dropped(const char* kind, const std::string& path, const char* why, Removal r) noexcept {
  try {
    std::string file;
    switch (r.what) {
      case ReservedFile::Removed:
        file = "its empty file removed";
        break;
      case ReservedFile::Moved:
        file = "its empty file, moved since, stays where it went";
        break;
      case ReservedFile::Deleted:
        file = "its file was deleted";
        break;
      case ReservedFile::Kept:
        file = fmt::format("its empty file stays at its path (cannot remove it: {})",
                           std::strerror(r.err));
        break;
      case ReservedFile::Gone:
        break;
    }
    std::string line = fmt::format("{} recording '{}': {}", kind, path, why);
    if (*why != '\0' && !file.empty()) line += "; ";
    engine_log(line + file);
  } catch (...) {
    // As in log_quietly: the file is dealt with, only the line is missing.
  }
}

// A job that no thread will run is settled where that is found, on the worker: its files and
// descriptors do not wait for the end of the process, and the end does not wait for it. This is
// the one place the render path takes the registry's lock and removes a file, and only when the
// system refused a thread or memory.
void settle_unrun(const RecordingJob& job, const char* why) noexcept {
  if (!job.dropped) {
    withdraw(job.id, RecordingEnd::Lost,
             [&](Removal) { log_quietly("recording not written to '{}': {}", job.path, why); });
    return;
  }
  withdraw(job.id, job.refused ? RecordingEnd::Lost : RecordingEnd::Withdrawn,
           [&](Removal r) { say_dropped(job.refused ? "refused" : "dropped", job.path, why, r); });
}

// Runs the job on a new detached thread, which carries the process's name, not the worker's it
// would inherit. The job stays ours until the thread has started, so a failed start can still
// settle it.
void start_job_thread(std::unique_ptr<RecordingJob> job) noexcept {
  try {
    RecordingJob* raw = job.get();
    std::thread([raw] {
      // Named here, not by the worker: the spawn stays as cheap as it was.
      set_current_thread_name_to_process();
      std::unique_ptr<RecordingJob> owned(raw);
      if (owned->dropped) {
        // Its empty file goes quietly; one the system will not let go of is said.
        withdraw(owned->id, owned->refused ? RecordingEnd::Lost : RecordingEnd::Withdrawn,
                 [&](Removal r) {
                   if (r.what == ReservedFile::Kept)
                     say_dropped(owned->refused ? "refused" : "dropped", owned->path, "", r);
                 });
      } else {
        run_writer(*owned);
        // Last, after the log line: whoever waits to end the process has all of it.
        recording_pending_settle(owned->id);
      }
    }).detach();
    job.release();
  } catch (const std::exception& e) {
    char why[160];
    std::snprintf(why, sizeof why, "%s thread failed to start: %s", job->dropped ? "its" : "writer",
                  e.what());
    settle_unrun(*job, why);
  }
}

// A capture that will never be written gives its reservation to a thread that removes it: the
// worker does no file work, unless the system refuses that thread or the memory for its job.
void drop_reservation(std::string&& path, std::uint64_t id, bool refused) noexcept {
  if (id == 0) return;
  std::unique_ptr<RecordingJob> job;
  try {
    job = std::make_unique<RecordingJob>();
  } catch (...) {
    withdraw(id, refused ? RecordingEnd::Lost : RecordingEnd::Withdrawn, [&](Removal r) {
      say_dropped(refused ? "refused" : "dropped", path, "no memory to hand it to a thread", r);
    });
    return;
  }
  job->id = id;
  job->path = std::move(path);
  job->dropped = true;
  job->refused = refused;
  start_job_thread(std::move(job));
}

}  // namespace

std::int16_t wav_sample(float s) noexcept {
  if (!(s >= -1.0f)) s = -1.0f;  // below -1 or NaN
  if (s > 1.0f) s = 1.0f;
  return static_cast<std::int16_t>(s * 32767.0f);
}

bool start_recording(Recording& rec, float duration_sec, std::string path, std::uint64_t id,
                     std::uint64_t now, float sr) noexcept {
  const std::uint64_t frames = frames_for(duration_sec, sr);
  if (rec.active) drop_reservation(std::move(rec.path), rec.id, false);
  rec.path = std::string();
  rec.id = 0;
  rec.samples = std::vector<float>();
  rec.active = false;
  try {
    if (frames > rec.samples.max_size() / 2) throw std::length_error("capture too long");
    rec.samples.reserve(static_cast<std::size_t>(frames * 2));
  } catch (...) {
    rec.samples = std::vector<float>();
    log_quietly("recording refused: no memory for {} frames", frames);
    drop_reservation(std::move(path), id, true);
    return false;
  }
  rec.end_frame = now + frames;
  rec.path = std::move(path);
  rec.id = id;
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
        RecordingJob{rec.id, std::move(rec.path), std::move(rec.samples), rate_label(sr)});
  } catch (...) {
    // As a thread that cannot start. The path went with the job that could not be made.
    withdraw(rec.id, RecordingEnd::Lost, [](Removal) {
      log_quietly("recording not written: no memory to hand it to a writer");
    });
  }
  rec.path = std::string();
  rec.id = 0;
  rec.samples = std::vector<float>();
  if (job) start_job_thread(std::move(job));
}

void wav_writer_thread(RecordingJob job) noexcept {
  run_writer(job);
}

std::uint64_t recording_pending_add(Reservation&& reservation) {
  struct stat st {};
  if (::fstat(reservation.file, &st) != 0) st = {};  // then no name ever gives it: nothing goes
  auto entry = std::make_shared<PendingRecording>(std::move(reservation), st.st_dev, st.st_ino);
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  const std::uint64_t id = ++p.last_id;
  p.entries.emplace(id, std::move(entry));
  return id;
}

void recording_pending_settle(std::uint64_t id) noexcept {
  PendingRecordings& p = pending();
  std::shared_ptr<PendingRecording> gone;  // closed after the lock is let go
  std::lock_guard<std::mutex> g(p.lock);
  const auto it = p.entries.find(id);
  if (it == p.entries.end()) return;  // given up at the end already, or never added
  gone = std::move(it->second);
  p.entries.erase(it);
  if (p.entries.empty()) p.settled.notify_all();
}

ReservedFile recording_pending_remove(std::uint64_t id, RecordingEnd end) noexcept {
  ReservedFile what = ReservedFile::Gone;
  withdraw(id, end, [&](Removal r) { what = r.what; });
  return what;
}

std::size_t recording_pending_count() noexcept {
  PendingRecordings& p = pending();
  std::lock_guard<std::mutex> g(p.lock);
  return p.entries.size();
}

std::size_t recording_lost_count() noexcept {
  return pending().lost.load();
}

bool recording_pending_wait(std::chrono::steady_clock::time_point deadline) noexcept {
  PendingRecordings& p = pending();
  std::unique_lock<std::mutex> g(p.lock);
  return p.settled.wait_until(g, deadline, [&] { return p.entries.empty(); });
}

std::vector<AbandonedRecording> recording_pending_abandon_all() noexcept {
  PendingRecordings& p = pending();
  std::map<std::uint64_t, std::shared_ptr<PendingRecording>> left;
  {
    std::lock_guard<std::mutex> g(p.lock);
    left.swap(p.entries);
    p.settled.notify_all();
  }
  std::vector<AbandonedRecording> out;
  const auto let_go_by = std::chrono::steady_clock::now() + kWriterLetGo;
  for (const auto& [id, entry] : left) {
    PendingRecording& e = *entry;
    // A writer or removal between two steps lets go at once. One held before its call reaches
    // the file keeps the lock, and empties the file again itself should that call ever return;
    // one held inside the file system holds the file too, and what is done to it below waits.
    std::unique_lock<std::timed_mutex> g(e.writing, std::defer_lock);
    (void)g.try_lock_until(let_go_by);
    FileState open = FileState::Open;
    if (!e.state.compare_exchange_strong(open, FileState::Abandoned)) continue;  // its writer's
    count_loss();
    AbandonedRecording a;
    const int fd = e.reservation.file;
    if (fd >= 0 && deleted(fd)) {
      a.fate = AbandonedRecording::Fate::Deleted;
    } else {
      // Emptied first: a name elsewhere (a hard link) keeps no header that counts nothing.
      const int not_emptied = fd < 0 || ::ftruncate(fd, 0) == 0 ? 0 : errno;
      const Removal r = remove_reserved(e);
      switch (r.what) {
        case ReservedFile::Removed:
          a.fate = AbandonedRecording::Fate::Removed;
          break;
        case ReservedFile::Deleted:
          a.fate = AbandonedRecording::Fate::Deleted;
          break;
        case ReservedFile::Kept:
          a.fate =
              not_emptied == 0 ? AbandonedRecording::Fate::Kept : AbandonedRecording::Fate::Stuck;
          a.not_removed = r.err;
          a.not_emptied = not_emptied;
          break;
        case ReservedFile::Moved:
        case ReservedFile::Gone:
          a.fate = AbandonedRecording::Fate::Emptied;
          try {
            a.now = where_now(fd);
          } catch (...) {
            // The file is empty either way; only the report misses where it is.
          }
          break;
      }
    }
    try {
      a.path = e.reservation.path;
      out.push_back(std::move(a));
    } catch (...) {
      // As above: the file is dealt with, the report misses it.
    }
  }
  return out;
}
