// Recording: the worker copies its final output into a buffer reserved for the whole duration,
// and each finished capture goes to its own detached writer thread, which saves it as a 16-bit
// stereo PCM WAV file. Capture runs on the worker thread; only the writer touches the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct Recording {
  std::vector<float> samples;  // interleaved left, right (equal); capacity for the whole capture
  std::string path;
  std::uint64_t end_frame = 0;  // first render position not captured
  bool active = false;
};

// What a writer thread owns: nothing of it stays with the worker. A dropped capture's job carries
// only its path, whose empty reserved file the thread removes.
struct RecordingJob {
  std::string path;
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  bool dropped = false;
};

inline constexpr std::size_t kWavHeaderBytes = 44;

// Drops any capture in progress and starts one of trunc(duration_sec x sr) frames from render
// position `now`. Reserves the whole buffer here; when that is refused the recording is refused
// too (logged), nothing is captured and false is returned. A dropped or refused capture leaves no
// file: a thread of its own removes the empty file reserved for it. Worker thread.
bool start_recording(Recording& rec, float duration_sec, std::string path, std::uint64_t now,
                     float sr) noexcept;
// Appends y as left and right while a capture runs, and finishes it after its last frame.
void capture_frame(Recording& rec, float y, std::uint64_t position, float sr) noexcept;
// `capture_frame` for y[0 .. n-1] at positions `position` onward.
void capture_block(Recording& rec, const float* y, std::size_t n, std::uint64_t position,
                   float sr) noexcept;
// Finishes a running capture with what it holds; nothing when idle.
void stop_recording(Recording& rec, float sr) noexcept;
// Hands path and samples to a new detached writer thread, labelled with the rate `sr`; a
// thread that cannot start loses the job (logged) and the worker goes on. The writer carries
// the process's name, not the worker's it would inherit.
void finish_recording(Recording& rec, float sr) noexcept;
// Writer thread body: header with zero sizes, the samples, then the sizes. It writes only into
// the empty file reserved for the capture (or one it makes when that has gone), never through a
// link or over anything else at the path, and its open waits on nothing. The header always
// tells what the file holds: after a failed write the whole frames that reached the file are
// kept and counted, a partial one is cut; a file that took no frame, or whose header cannot be
// written, is removed. Each failure writes one engine-log line with the true counts.
void wav_writer_thread(RecordingJob job) noexcept;
// A sample as written: clamped to [-1, 1] (NaN as -1), x 32767, truncated toward zero.
std::int16_t wav_sample(float s) noexcept;

// Recordings not settled yet: reserved and handed to the engine, and neither written, refused
// nor removed. Process-wide behind a lock, so never touched on the render path: the command
// thread adds (before it posts), the writer and removal threads settle, and whoever ends the
// process waits on it. A path counts once per add.
void recording_pending_add(const std::string& path);
void recording_pending_settle(const std::string& path) noexcept;
std::size_t recording_pending_count() noexcept;
// Waits until nothing is pending or `deadline` passes; true when nothing is.
bool recording_pending_wait(std::chrono::steady_clock::time_point deadline) noexcept;
// Removes the files of the recordings still pending and forgets them; answers their paths. A
// writer still at work goes on into a file without a name, so nothing incomplete stays behind.
std::vector<std::string> recording_pending_remove_all() noexcept;
