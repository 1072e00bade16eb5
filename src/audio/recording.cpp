// Recording capture and the WAV writer. The capture never reallocates: its buffer holds exactly
// the requested frames. The writer reports its failures to the engine log because the page is
// shown the path whether or not the file was written.
#include "audio/recording.h"

#include <fmt/format.h>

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

}  // namespace

std::int16_t wav_sample(float s) noexcept {
  if (!(s >= -1.0f)) s = -1.0f;  // below -1 or NaN
  if (s > 1.0f) s = 1.0f;
  return static_cast<std::int16_t>(s * 32767.0f);
}

bool start_recording(Recording& rec, float duration_sec, std::string path, std::uint64_t now,
                     float sr) noexcept {
  const std::uint64_t frames = frames_for(duration_sec, sr);
  rec.samples = std::vector<float>();
  rec.active = false;
  try {
    if (frames > rec.samples.max_size() / 2) throw std::length_error("capture too long");
    rec.samples.reserve(static_cast<std::size_t>(frames * 2));
  } catch (...) {
    rec.samples = std::vector<float>();
    rec.path.clear();
    log_quietly("recording refused: no memory for {} frames", frames);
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
  if (!job) return;
  // The job stays ours until the thread has started, so a failed start can still name it.
  try {
    RecordingJob* raw = job.get();
    std::thread([raw] {
      // Named here, not by the worker: the spawn stays as cheap as it was.
      set_current_thread_name_to_process();
      std::unique_ptr<RecordingJob> owned(raw);
      wav_writer_thread(std::move(*owned));
    }).detach();
    job.release();
  } catch (const std::exception& e) {
    log_quietly("recording not written to '{}': writer thread failed to start: {}", job->path,
                e.what());
  }
}

void wav_writer_thread(RecordingJob job) noexcept {
  std::FILE* f = std::fopen(job.path.c_str(), "wb");
  if (f == nullptr) {
    log_quietly("recording not written: cannot create '{}': {}", job.path, std::strerror(errno));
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
  int err = 0;
  if (std::fseek(f, 0, SEEK_SET) != 0 ||
      std::fwrite(header, 1, sizeof header, f) != sizeof header || std::fflush(f) != 0)
    err = errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  if (err != 0)
    log_quietly("recording '{}' could not be completed: {}", job.path, std::strerror(err));
}
