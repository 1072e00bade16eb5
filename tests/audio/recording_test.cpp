#include "audio/recording.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

struct Wav {
  std::uint32_t riff = 0, rate = 0, byte_rate = 0, data = 0;
  std::uint16_t format = 0, channels = 0, align = 0, bits = 0;
  std::vector<std::int16_t> samples;
  std::size_t file_bytes = 0;
};

std::vector<unsigned char> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

std::uint32_t u32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Waits until the detached writer has put the final sizes into the header.
Wav wait_for_wav(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size >= 44) {
      const std::vector<unsigned char> b = read_all(path);
      if (b.size() >= 44 && u32(&b[4]) != 0 && u32(&b[4]) == b.size() - 8) {
        EXPECT_EQ(std::memcmp(&b[0], "RIFF", 4), 0);
        EXPECT_EQ(std::memcmp(&b[8], "WAVEfmt ", 8), 0);
        EXPECT_EQ(u32(&b[16]), 16u);
        EXPECT_EQ(std::memcmp(&b[36], "data", 4), 0);
        Wav w;
        w.riff = u32(&b[4]);
        w.format = u16(&b[20]);
        w.channels = u16(&b[22]);
        w.rate = u32(&b[24]);
        w.byte_rate = u32(&b[28]);
        w.align = u16(&b[32]);
        w.bits = u16(&b[34]);
        w.data = u32(&b[40]);
        w.file_bytes = b.size();
        for (std::size_t i = 44; i + 1 < b.size(); i += 2)
          w.samples.push_back(static_cast<std::int16_t>(u16(&b[i])));
        return w;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "no finished file at " << path;
  return Wav{};
}

// Renders `frames` frames from `from` into the capture with the given sample values.
void render(Recording& rec, std::uint64_t from, std::uint64_t frames, float sr, float y = 0.25f) {
  for (std::uint64_t n = from; n < from + frames; ++n) capture_frame(rec, y, n, sr);
}

int log_lines_with(const std::string& needle) {
  std::ifstream f(engine_log_path());
  int count = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

}  // namespace

TEST(Recording, OneSecondAt48kHzIsA192044ByteFileOf96000Samples) {
  const std::string path = make_test_dir("rec") + "/one.wav";
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 1.0f, path, 5000, 48000.0f));
  EXPECT_EQ(rec.end_frame, 53000u);
  EXPECT_EQ(rec.samples.capacity(), 96000u);
  render(rec, 5000, 47999, 48000.0f);
  EXPECT_TRUE(rec.active);
  render(rec, 52999, 1, 48000.0f);
  EXPECT_FALSE(rec.active);
  EXPECT_TRUE(rec.path.empty());
  EXPECT_EQ(rec.samples.capacity(), 0u);

  const Wav w = wait_for_wav(path);
  EXPECT_EQ(w.file_bytes, 192044u);
  EXPECT_EQ(w.riff, 192036u);
  EXPECT_EQ(w.data, 192000u);
  EXPECT_EQ(w.samples.size(), 96000u);
  EXPECT_EQ(w.format, 1);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.byte_rate, 192000u);
  EXPECT_EQ(w.align, 4);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.samples.front(), 8191);
}

TEST(Recording, StartAndStopTogetherGiveAValidEmptyFile) {
  const std::string path = make_test_dir("rec") + "/empty.wav";
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 3.0f, path, 0, 48000.0f));
  stop_recording(rec, 48000.0f);
  EXPECT_FALSE(rec.active);
  stop_recording(rec, 48000.0f);  // nothing running: ignored
  const Wav w = wait_for_wav(path);
  EXPECT_EQ(w.file_bytes, 44u);
  EXPECT_EQ(w.riff, 36u);
  EXPECT_EQ(w.data, 0u);
}

TEST(Recording, AStopHalfwayWritesWhatWasCaptured) {
  const std::string path = make_test_dir("rec") + "/half.wav";
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 1.0f, path, 0, 44100.0f));
  render(rec, 0, 22050, 44100.0f);
  stop_recording(rec, 44100.0f);
  render(rec, 22050, 30000, 44100.0f);  // after the stop nothing more is taken
  const Wav w = wait_for_wav(path);
  EXPECT_EQ(w.samples.size(), 44100u);
  EXPECT_EQ(w.data, 88200u);
  EXPECT_EQ(w.rate, 44100u);
}

TEST(Recording, SamplesAreClampedScaledAndTruncatedWithLeftEqualToRight) {
  struct Row {
    float in;
    std::int16_t out;
  };
  const Row rows[] = {
      {1.0f, 32767},       {-1.0f, -32767},       {0.5f, 16383},          {-0.5f, -16383},
      {1.5f, 32767},       {-7.0f, -32767},       {NAN, -32767},          {INFINITY, 32767},
      {-INFINITY, -32767}, {0.99f / 32767.0f, 0}, {-0.99f / 32767.0f, 0}, {0.0f, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(wav_sample(r.in), r.out) << r.in;

  const std::string path = make_test_dir("rec") + "/values.wav";
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 1.0f, path, 0, 48000.0f));
  for (std::size_t n = 0; n < std::size(rows); ++n) capture_frame(rec, rows[n].in, n, 48000.0f);
  stop_recording(rec, 48000.0f);
  const Wav w = wait_for_wav(path);
  ASSERT_EQ(w.samples.size(), 2 * std::size(rows));
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    EXPECT_EQ(w.samples[2 * n], rows[n].out) << n;
    EXPECT_EQ(w.samples[2 * n + 1], w.samples[2 * n]) << n;
  }
}

TEST(Recording, APathInAVanishedFolderGivesNoFileAndOneLogLine) {
  use_private_tmpdir();
  open_engine_log();
  const std::string dir = make_test_dir("rec");
  const std::string path = dir + "/gone.wav";
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 1.0f, path, 0, 48000.0f));
  render(rec, 0, 100, 48000.0f);
  fs::remove_all(dir);
  stop_recording(rec, 48000.0f);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log_lines_with(path) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log_lines_with(path), 1);
  EXPECT_EQ(log_lines_with("recording not written: cannot create"), 1);
  EXPECT_FALSE(fs::exists(path));
}

// Records one second at 48 kHz (96,000 samples) into the reserved `path` in a child process
// whose files may not grow past `limit` bytes, so a write stops there as on a full disk; answers
// the child's standard error once its writer has settled.
std::string record_under_file_limit(const std::string& path, rlim_t limit) {
  std::ofstream{path};  // reserved by the command
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    const rlimit l{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(2);
    recording_pending_add(path);
    Recording rec;
    if (!start_recording(rec, 1.0f, path, 0, 48000.0f)) ::_exit(3);
    render(rec, 0, 48000, 48000.0f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ::_exit(recording_pending_wait(deadline) ? 0 : 4);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  return text;
}

// A write that fails keeps the whole frames before it, and the header counts exactly those; a
// file that took no frame, or not even its header, goes. One line tells what happened.
TEST(Recording, AWriteThatFailsLeavesAFileWhoseHeaderCountsWhatItHoldsOrNoFile) {
  struct Row {
    rlim_t limit;
    std::uint64_t frames;  // kept; 0: no file
    const char* line;      // after "[native audio] ", {} for the path
  };
  const Row rows[] = {
      // 16,342 data bytes fit: 4,085 whole frames and half of one more, which is cut.
      {16386, 4085, "recording '{}' cut short: 8170 of 96000 samples written (File too large)"},
      {16384, 4085, "recording '{}' cut short: 8170 of 96000 samples written (File too large)"},
      {46, 0, "recording not written: cannot write '{}': File too large"},
      {20, 0, "recording not written: cannot write '{}': File too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.limit);
    const std::string path = make_test_dir("rec") + "/full.wav";
    const std::string err = record_under_file_limit(path, row.limit);
    std::string line = row.line;
    line.replace(line.find("{}"), 2, path);
    EXPECT_EQ(err, "[native audio] " + line + "\n");
    if (row.frames == 0) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
      continue;
    }
    const WavSizes w = wav_sizes(path);
    EXPECT_TRUE(w.consistent()) << w.file_bytes << " " << w.riff << " " << w.data;
    EXPECT_EQ(w.frames(), row.frames);
  }
}

// The writer fills only the empty file reserved for its capture, or one it makes itself: it
// follows no link and truncates nothing else that stands at the path, and says so once.
TEST(Recording, AnythingButTheCapturesOwnEmptyFileAtThePathIsLeftAsItWas) {
  use_private_tmpdir();
  open_engine_log();
  const std::string base = make_test_dir("rec");
  const std::string outside = base + "/outside";
  fs::create_directory(outside);
  struct Row {
    const char* what;
    std::function<std::string(const std::string& dir)> plant;  // gives the path written to
    std::function<bool(const std::string& path)> untouched;
  };
  const Row rows[] = {
      {"a link to a file",
       [&](const std::string& dir) {
         std::ofstream(outside + "/target") << "precious";
         fs::create_symlink(outside + "/target", dir + "/r.wav");
         return dir + "/r.wav";
       },
       [&](const std::string& path) {
         return fs::is_symlink(path) && read_file(outside + "/target") == "precious";
       }},
      {"a link to nowhere",
       [&](const std::string& dir) {
         fs::create_symlink(outside + "/nowhere", dir + "/r.wav");
         return dir + "/r.wav";
       },
       [&](const std::string&) { return !fs::exists(fs::symlink_status(outside + "/nowhere")); }},
      {"a file with content",
       [](const std::string& dir) {
         std::ofstream(dir + "/r.wav") << "an earlier recording";
         return dir + "/r.wav";
       },
       [](const std::string& path) { return read_file(path) == "an earlier recording"; }},
      {"a second name of another empty file",
       [](const std::string& dir) {
         std::ofstream{dir + "/other.wav"};
         fs::create_hard_link(dir + "/other.wav", dir + "/r.wav");
         return dir + "/r.wav";
       },
       [](const std::string& path) {
         return fs::file_size(path) == 0 && fs::hard_link_count(path) == 2;
       }},
      {"a folder",
       [](const std::string& dir) {
         fs::create_directory(dir + "/r.wav");
         return dir + "/r.wav";
       },
       [](const std::string& path) { return fs::is_empty(path); }},
      {"a device", [](const std::string&) { return std::string("/dev/null"); },
       [](const std::string& path) { return fs::is_character_file(path); }},
      // Nobody reads it: an open that waited for a reader would wait for ever.
      {"a FIFO",
       [](const std::string& dir) {
         ::mkfifo((dir + "/r.wav").c_str(), 0600);
         return dir + "/r.wav";
       },
       [](const std::string& path) { return fs::is_fifo(path); }},
      {"a socket",
       [](const std::string& dir) {
         // Bound by a name relative to the folder: a socket's path has a short limit.
         const fs::path here = fs::current_path();
         fs::current_path(dir);
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "r.wav");
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::close(fd);
         fs::current_path(here);
         return dir + "/r.wav";
       },
       [](const std::string& path) { return fs::is_socket(path); }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string dir = base + "/" + std::to_string(i);
    fs::create_directory(dir);
    const std::string path = row.plant(dir);
    const std::string refused = "'" + path + "' is not the empty file reserved for it";
    const int before = log_lines_with(refused);
    Recording rec;
    ASSERT_TRUE(start_recording(rec, 1.0f, path, 0, 48000.0f));
    render(rec, 0, 100, 48000.0f);
    stop_recording(rec, 48000.0f);
    EXPECT_TRUE(wait_until([&] { return log_lines_with(refused) > before; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log_lines_with(refused), before + 1);
    EXPECT_TRUE(row.untouched(path));
  }
  fs::remove_all(base);
}

// At the end of the process a recording that cannot finish in time leaves no file: it goes at the
// bound, and one line names it. With nothing pending the end does not wait.
TEST(Recording, AtTheEndARecordingNotFinishedInTimeIsRemovedAndNamed) {
  use_private_tmpdir();
  open_engine_log();
  const std::string stuck = make_test_dir("rec") + "/stuck.wav";
  std::ofstream{stuck};          // reserved by the command
  recording_pending_add(stuck);  // and handed to no engine: nothing will settle it
  const auto start = std::chrono::steady_clock::now();
  const RecordingsFinished late = engine_finish_recordings(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(late.pending, 1u);
  EXPECT_EQ(late.removed, std::vector<std::string>{stuck});
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_EQ(
      log_lines_with("recording not written: not finished within 0.3 s, removed: '" + stuck + "'"),
      1);

  const auto again = std::chrono::steady_clock::now();
  const RecordingsFinished none = engine_finish_recordings(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  EXPECT_EQ(none.pending, 0u);
  EXPECT_TRUE(none.removed.empty());
}

TEST(Recording, TwoCapturesFinishedOneAfterTheOtherWriteTwoFiles) {
  const std::string dir = make_test_dir("rec");
  Recording rec;
  ASSERT_TRUE(start_recording(rec, 1.0f, dir + "/a.wav", 0, 48000.0f));
  render(rec, 0, 48000, 48000.0f, 0.5f);
  ASSERT_TRUE(start_recording(rec, 1.0f, dir + "/b.wav", 48000, 48000.0f));
  render(rec, 48000, 1000, 48000.0f, -0.5f);
  stop_recording(rec, 48000.0f);
  const Wav a = wait_for_wav(dir + "/a.wav");
  const Wav b = wait_for_wav(dir + "/b.wav");
  EXPECT_EQ(a.samples.size(), 96000u);
  EXPECT_EQ(a.samples.back(), 16383);
  EXPECT_EQ(b.samples.size(), 2000u);
  EXPECT_EQ(b.samples.back(), -16383);
}

// The command reserves each capture's file, empty, before the worker hears of it; a dropped
// capture's reservation goes again, and only a reservation does.
TEST(Recording, ASecondStartDropsTheFirstCaptureWithoutAFile) {
  struct Row {
    const char* content;  // of first.wav when the capture is dropped, if it exists
    bool stays;
  };
  for (const Row& row : {Row{nullptr, false}, Row{"", false}, Row{"an earlier recording", true}}) {
    SCOPED_TRACE(row.content ? row.content : "no file");
    const std::string dir = make_test_dir("rec");
    if (row.content) std::ofstream(dir + "/first.wav") << row.content;
    Recording rec;
    ASSERT_TRUE(start_recording(rec, 1.0f, dir + "/first.wav", 0, 48000.0f));
    render(rec, 0, 1000, 48000.0f);
    ASSERT_TRUE(start_recording(rec, 1.0f, dir + "/second.wav", 1000, 48000.0f));
    render(rec, 1000, 48000, 48000.0f);
    EXPECT_EQ(wait_for_wav(dir + "/second.wav").samples.size(), 96000u);
    if (row.stays) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(read_file(dir + "/first.wav"), row.content);
    } else {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(dir + "/first.wav"); }));
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Recording, ABufferThatCannotBeReservedRefusesTheRecordingAndCaptureGoesOn) {
  use_private_tmpdir();
  open_engine_log();
  rlimit limit{512u << 20, 512u << 20};  // far below 600 s at 192 kHz (921.6 MB)
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
  const std::string dir = make_test_dir("rec");
  std::ofstream{dir + "/huge.wav"};  // reserved by the command
  Recording rec;
  EXPECT_FALSE(start_recording(rec, 600.0f, dir + "/huge.wav", 0, 192000.0f));
  EXPECT_FALSE(rec.active);
  render(rec, 0, 1000, 192000.0f);
  EXPECT_EQ(log_lines_with("recording refused"), 1);
  ASSERT_TRUE(start_recording(rec, 1.0f, dir + "/small.wav", 1000, 48000.0f));
  render(rec, 1000, 48000, 48000.0f);
  EXPECT_EQ(wait_for_wav(dir + "/small.wav").samples.size(), 96000u);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir + "/huge.wav"); }));
}
#endif
