// Recording: the worker copies its final output into a buffer reserved for the whole duration,
// and each finished capture goes to its own detached writer thread, which saves it as a 16-bit
// stereo PCM WAV file into the file the command made for it, through the descriptor that made
// it. Capture runs on the worker thread; only the writer touches the file.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A recording's file as the command made it: the export folder and the new file, both held
// open, so whatever is renamed or put at their names later cannot send the sound elsewhere.
// Owns its descriptors (-1: none).
struct Reservation {
  int dir = -1;      // the export folder: removals go by name in it
  int file = -1;     // the file, open for writing
  std::string name;  // the file's name in `dir`
  std::string path;  // the text answered and posted: folder and name

  Reservation() = default;
  Reservation(Reservation&& o) noexcept
      : dir(std::exchange(o.dir, -1)),
        file(std::exchange(o.file, -1)),
        name(std::move(o.name)),
        path(std::move(o.path)) {}
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (file >= 0) ::close(file);
    if (dir >= 0) ::close(dir);
  }
};

struct Recording {
  std::vector<float> samples;   // interleaved left, right (equal); capacity for the whole capture
  std::string path;             // for log lines: the file is reached through `id`
  std::uint64_t id = 0;         // the pending recording that holds its file; 0: none
  std::uint64_t end_frame = 0;  // first render position not captured
  bool active = false;
};

// What became of a recording: whether a script that asked for it lost it.
enum class RecordingEnd : std::uint8_t {
  Written,    // its whole capture is in its file: the duration, or up to a stop
  Withdrawn,  // replaced by a newer one before it ended, or its start never reached the engine
  Lost,       // not written for any cause, cut short, or not finished when the process ended
};

// What a writer thread owns: nothing of it stays with the worker. A dropped capture's job carries
// no samples: the thread removes its empty reserved file.
struct RecordingJob {
  std::uint64_t id = 0;
  std::string path;
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  bool dropped = false;
  bool refused = false;  // dropped because its buffer was refused: a loss, not a replacement
};

inline constexpr std::size_t kWavHeaderBytes = 44;

// Drops any capture in progress and starts one of trunc(duration_sec x sr) frames from render
// position `now`, to be written into the file of pending recording `id` (the message's), which
// `path` names. Reserves the whole buffer here; when that is refused the recording is refused
// too (logged), nothing is captured and false is returned. A dropped or refused capture leaves no
// file: a thread of its own removes the empty file reserved for it. Worker thread.
bool start_recording(Recording& rec, float duration_sec, std::string path, std::uint64_t id,
                     std::uint64_t now, float sr) noexcept;
// Appends y as left and right while a capture runs, and finishes it after its last frame.
void capture_frame(Recording& rec, float y, std::uint64_t position, float sr) noexcept;
// `capture_frame` for y[0 .. n-1] at positions `position` onward.
void capture_block(Recording& rec, const float* y, std::size_t n, std::uint64_t position,
                   float sr) noexcept;
// Finishes a running capture with what it holds; nothing when idle.
void stop_recording(Recording& rec, float sr) noexcept;
// Hands the capture to a new detached writer thread, labelled with the rate `sr`; a thread that
// cannot start loses the recording, which is settled there (its empty file removed, logged), and
// the worker goes on. The writer carries the process's name, not the worker's it would inherit.
void finish_recording(Recording& rec, float sr) noexcept;
// Writer thread body: header with zero sizes, the samples, then the sizes, written through the
// descriptor that made the file, wherever the file has been moved or renamed since; nothing is
// opened by name, so nothing put at the name is touched or waited on. A file deleted before the
// recording is completed, even part way through its writing, is not made again: the recording is
// lost. The file ends up exactly header and data, whatever was written into it
// before. The header always tells what the file holds: after a failed write the whole frames
// that reached the file are kept and counted, a partial one is cut; a file that took no frame,
// or whose header cannot be written, is removed (emptied when its name no longer gives it).
// Each failure writes one engine-log line, starting "recording not written: " or telling the
// true counts. A job whose recording is no longer pending, or was given up at the end of the
// process, writes nothing more.
void wav_writer_thread(RecordingJob job) noexcept;
// A sample as written: clamped to [-1, 1] (NaN as -1), x 32767, truncated toward zero.
std::int16_t wav_sample(float s) noexcept;

// Recordings not settled yet: reserved and handed to the engine, and neither written, refused
// nor removed. Process-wide behind a lock, so never touched on the render path but where a
// thread cannot be started for a recording: the command thread adds (before it posts), the writer
// and removal threads take and settle, and whoever ends the process waits on it. A recording
// leaves it only once everything about it is done: its file written or dealt with, its loss
// counted and its line said. Each entry holds its reservation under an id of its own, which the
// StartRecording message carries: the same path text may name two reservations (the first file
// renamed away, then a second recording in the same second). Every removal removes the reserved
// file only: its name in its folder must still give the very file that was made. It also counts
// the recordings lost so far.

// Takes the reservation over; answers its id (never 0). Command thread.
std::uint64_t recording_pending_add(Reservation&& reservation);
// The writer is done with the recording: forgets it and closes what it held.
void recording_pending_settle(std::uint64_t id) noexcept;
// What became of the file of a recording that was never written.
enum class ReservedFile : std::uint8_t {
  Removed,  // its name still gave it: removed
  Moved,    // renamed or moved since: it stays where it went
  Deleted,  // deleted meanwhile
  Kept,     // its name still gives it, but the system refused the removal: it stays there
  Gone,     // not pending any more: settled or given up already
};
// Removes the reserved file of a recording that will never be written and counts it lost when
// `end` is Lost; then forgets it and closes what it held.
ReservedFile recording_pending_remove(std::uint64_t id,
                                      RecordingEnd end = RecordingEnd::Withdrawn) noexcept;
std::size_t recording_pending_count() noexcept;
// Recordings of this process that ended Lost so far, those given up at its end included.
std::size_t recording_lost_count() noexcept;
// Waits until nothing is pending or `deadline` passes; true when nothing is.
bool recording_pending_wait(std::chrono::steady_clock::time_point deadline) noexcept;

// A recording given up at the end of the process, and what became of its file.
struct AbandonedRecording {
  // Removed; Emptied where it was moved to; Deleted meanwhile; Kept at its path, emptied, as
  // the system refused its removal; Stuck at its path, as the system refused both.
  enum class Fate : std::uint8_t { Removed, Emptied, Deleted, Kept, Stuck };
  Fate fate = Fate::Removed;
  std::string path;     // the path it was made at
  std::string now;      // Emptied: where the file is now ("" when that cannot be read)
  int not_removed = 0;  // Kept, Stuck: why it could not be removed
  int not_emptied = 0;  // Stuck: why it could not be emptied
};
// Gives up every recording still pending: its writer or removal, if any, touches the file no
// more, and the file is emptied, then removed where its name still gives it, so no file stays
// behind whose header does not tell its length, unless the system refuses that. A recording whose
// file was finished or removed already is left as that made it. Counts the ones given up as lost
// and answers them.
std::vector<AbandonedRecording> recording_pending_abandon_all() noexcept;
