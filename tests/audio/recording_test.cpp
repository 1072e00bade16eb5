#include "audio/recording.h"

#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "support/reservation.h"
#include "support/test_env.h"
#include "support/write_hold.h"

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

// Reserves `path` as the command does and starts a capture into it.
bool start(Recording& rec, float seconds, const std::string& path, std::uint64_t now, float sr) {
  return start_recording(rec, seconds, path, reserve_recording(path), now, sr);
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
  ASSERT_TRUE(start(rec, 1.0f, path, 5000, 48000.0f));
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
  ASSERT_TRUE(start(rec, 3.0f, path, 0, 48000.0f));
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
  ASSERT_TRUE(start(rec, 1.0f, path, 0, 44100.0f));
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
  ASSERT_TRUE(start(rec, 1.0f, path, 0, 48000.0f));
  for (std::size_t n = 0; n < std::size(rows); ++n) capture_frame(rec, rows[n].in, n, 48000.0f);
  stop_recording(rec, 48000.0f);
  const Wav w = wait_for_wav(path);
  ASSERT_EQ(w.samples.size(), 2 * std::size(rows));
  for (std::size_t n = 0; n < std::size(rows); ++n) {
    EXPECT_EQ(w.samples[2 * n], rows[n].out) << n;
    EXPECT_EQ(w.samples[2 * n + 1], w.samples[2 * n]) << n;
  }
}

// A file deleted during its recording, alone or with its folder, is not made again, and one
// line says so.
TEST(Recording, AFileDeletedDuringTheRecordingIsNotMadeAgainAndOneLineSaysSo) {
  use_private_tmpdir();
  open_engine_log();
  struct Row {
    const char* what;
    std::function<void(const std::string& dir, const std::string& path)> remove;
  };
  const Row rows[] = {
      {"the file", [](const std::string&, const std::string& path) { fs::remove(path); }},
      {"its folder", [](const std::string& dir, const std::string&) { fs::remove_all(dir); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = make_test_dir("rec");
    const std::string path = dir + "/gone.wav";
    const std::string line =
        "recording not written: '" + path + "' was deleted during the recording";
    Recording rec;
    ASSERT_TRUE(start(rec, 1.0f, path, 0, 48000.0f));
    render(rec, 0, 100, 48000.0f);
    row.remove(dir, path);
    stop_recording(rec, 48000.0f);
    EXPECT_TRUE(wait_until([&] { return log_lines_with(line) > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log_lines_with(path), 1);
    EXPECT_EQ(log_lines_with(line), 1);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

// What a child writes into a pipe, until it closes it; closes `fd`.
std::string read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(fd);
  return text;
}

// Records one second at 48 kHz (96,000 samples) into the reserved `path` in a child process
// whose files may not grow past `limit` bytes, so a write stops there as on a full disk; answers
// the child's standard error once its writer has settled.
std::string record_under_file_limit(const std::string& path, rlim_t limit) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    const rlimit l{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &l) != 0) ::_exit(2);
    Recording rec;
    if (!start(rec, 1.0f, path, 0, 48000.0f)) ::_exit(3);
    render(rec, 0, 48000, 48000.0f);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    ::_exit(recording_pending_wait(deadline) ? 0 : 4);
  }
  ::close(out[1]);
  const std::string text = read_to_end(out[0]);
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

// The writer fills the file made for its capture, wherever it has been renamed to and whatever
// was written into it: the file ends up exactly the recording. What was put at the name
// meanwhile is never opened, followed or waited on, and stays as it was.
TEST(Recording, TheRecordingGoesIntoItsOwnFileWhateverIsDoneToTheNameMeanwhile) {
  use_private_tmpdir();
  open_engine_log();
  const std::string base = make_test_dir("rec");
  const std::string outside = base + "/outside";
  fs::create_directory(outside);
  struct Row {
    const char* what;
    bool renamed;  // the reserved file went to moved.wav before `plant`
    std::function<void(const std::string& path)> plant;
    // What was put at the name stays as it was; none where nothing was put there.
    std::function<bool(const std::string& path)> untouched;
  };
  const Row rows[] = {
      {"renamed, nothing at its name", true, [](const std::string&) {},
       [](const std::string& path) { return !fs::exists(fs::symlink_status(path)); }},
      {"renamed, a link to a file at its name", true,
       [&](const std::string& path) {
         std::ofstream(outside + "/target") << "precious";
         fs::create_symlink(outside + "/target", path);
       },
       [&](const std::string& path) {
         return fs::is_symlink(path) && read_file(outside + "/target") == "precious";
       }},
      {"renamed, a link to nowhere at its name", true,
       [&](const std::string& path) { fs::create_symlink(outside + "/nowhere", path); },
       [&](const std::string&) { return !fs::exists(fs::symlink_status(outside + "/nowhere")); }},
      {"renamed, a file with content at its name", true,
       [](const std::string& path) { std::ofstream(path) << "an earlier recording"; },
       [](const std::string& path) { return read_file(path) == "an earlier recording"; }},
      {"renamed, a folder at its name", true,
       [](const std::string& path) { fs::create_directory(path); },
       [](const std::string& path) { return fs::is_empty(path); }},
      // Nobody reads it: an open that waited for a reader would wait for ever.
      {"renamed, a FIFO at its name", true,
       [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       [](const std::string& path) { return fs::is_fifo(path); }},
      {"renamed, a socket at its name", true,
       [](const std::string& path) {
         // Bound by a name relative to the folder: a socket's path has a short limit.
         const fs::path here = fs::current_path();
         fs::current_path(fs::path(path).parent_path());
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::snprintf(a.sun_path, sizeof a.sun_path, "r.wav");
         ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
         ::close(fd);
         fs::current_path(here);
       },
       [](const std::string& path) { return fs::is_socket(path); }},
      {"written into by another program", false,
       [](const std::string& path) {
         std::ofstream(path, std::ios::app) << std::string(100000, 'x');
       },
       nullptr},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const std::string dir = base + "/" + std::to_string(i);
    fs::create_directory(dir);
    const std::string path = dir + "/r.wav";
    const std::string moved = dir + "/moved.wav";
    Recording rec;
    ASSERT_TRUE(start(rec, 1.0f, path, 0, 48000.0f));
    render(rec, 0, 100, 48000.0f);
    if (row.renamed) fs::rename(path, moved);
    row.plant(path);
    stop_recording(rec, 48000.0f);
    const Wav w = wait_for_wav(row.renamed ? moved : path);
    EXPECT_EQ(w.file_bytes, 44u + 400u);
    EXPECT_EQ(w.data, 400u);
    if (row.untouched) {
      EXPECT_TRUE(row.untouched(path));
    }
    EXPECT_EQ(log_lines_with(path), 0);
  }
  fs::remove_all(base);
}

// At the end of the process a recording that cannot finish in time is given up, and one line for
// each fate names its files as they are now: removed where its name still gives it, emptied
// where it was moved to, said deleted when it was. With nothing pending the end does not wait.
TEST(Recording, AtTheEndARecordingNotFinishedInTimeIsGivenUpAndNamedAsItIsNow) {
  use_private_tmpdir();
  open_engine_log();
  const std::string dir = make_test_dir("rec");
  // Reserved, and handed to no engine: nothing will settle them.
  const std::string stuck = dir + "/stuck.wav";
  const std::string renamed = dir + "/renamed.wav";
  const std::string moved = dir + "/moved.wav";
  const std::string deleted = dir + "/deleted.wav";
  reserve_recording(stuck);
  reserve_recording(renamed);
  reserve_recording(deleted);
  // Only the reserved file goes: one renamed away stays, empty, and so does what took its name.
  fs::rename(renamed, moved);
  std::ofstream(moved) << "a header and half a recording";
  std::ofstream(renamed) << "another file";
  fs::remove(deleted);
  const std::size_t lost_before = recording_lost_count();
  const auto start = std::chrono::steady_clock::now();
  const RecordingsFinished late = engine_finish_recordings(std::chrono::milliseconds(300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(late.pending, 3u);
  EXPECT_EQ(late.unfinished.size(), 3u);
  EXPECT_EQ(late.lost, lost_before + 3);
  EXPECT_FALSE(fs::exists(fs::symlink_status(stuck)));
  EXPECT_EQ(read_file(renamed), "another file");
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_EQ(fs::file_size(moved), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(deleted)));
  const std::string within = "recording not written: not finished within 0.3 s, ";
  EXPECT_EQ(log_lines_with(within + "removed: '" + stuck + "'"), 1);
  EXPECT_EQ(log_lines_with(within + "left empty: '" + moved + "' (moved from '" + renamed + "')"),
            1);
  EXPECT_EQ(log_lines_with(within + "deleted during the recording: '" + deleted + "'"), 1);
  EXPECT_EQ(log_lines_with(within), 3);

  const auto again = std::chrono::steady_clock::now();
  const RecordingsFinished none = engine_finish_recordings(std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(1));
  EXPECT_EQ(none.pending, 0u);
  EXPECT_TRUE(none.unfinished.empty());
  EXPECT_EQ(none.lost, late.lost);
}

// Open descriptors of this process.
int open_descriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// What a child process reported, as "name=value" lines, and wrote to its standard error.
struct ChildReport {
  bool ended = false;  // it ended with status 0
  std::map<std::string, std::string> said;
  std::string lines;
};

// Runs `body` in a child process that ends once it returns; `body` reports into the stream it is
// given, and ends the child with another status where it cannot go on.
ChildReport run_in_child(const std::function<void(FILE* report)>& body) {
  ChildReport r;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    FILE* report = ::fdopen(out[1], "w");
    body(report);
    std::fflush(report);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  std::istringstream said(read_to_end(out[0]));
  r.lines = read_to_end(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.ended = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  EXPECT_TRUE(r.ended) << status << "\n" << r.lines;
  for (std::string line; std::getline(said, line);)
    r.said[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  return r;
}

// Where the system refuses every new thread, each recording is settled where that is found: a
// replaced one's empty file goes at once and is no loss, one that cannot be written goes at once
// and is lost; their descriptors are closed, one line tells each, and the end waits for neither.
// Root ignores the process limit, so as root the capture runs as another user.
TEST(Recording, ARecordingNoThreadCanStartForIsSettledWhereThatIsFound) {
  constexpr uid_t kOther = 4243;
  const std::string dir = make_test_dir("rec");
  const std::string replaced = dir + "/replaced.wav", unwritten = dir + "/unwritten.wav";
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  }
  const ChildReport child = run_in_child([&](FILE* report) {
    const int before = open_descriptors();
    const std::size_t lost_before = recording_lost_count();  // earlier tests' in a whole run
    const std::uint64_t first = reserve_recording(replaced);
    const std::uint64_t second = reserve_recording(unwritten);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(kOther, kOther, kOther) != 0 ||
         ::setresuid(kOther, kOther, kOther) != 0)) {
      std::fprintf(report, "skip=cannot become another user: %s\n", std::strerror(errno));
      ::_exit(0);
    }
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
    try {
      std::thread([] {}).join();
      std::fprintf(report, "skip=the process limit does not stop a new thread here\n");
      ::_exit(0);
    } catch (const std::system_error&) {
    }
    Recording rec;
    if (!start_recording(rec, 1.0f, replaced, first, 0, 48000.0f)) ::_exit(3);
    render(rec, 0, 100, 48000.0f);
    if (!start_recording(rec, 1.0f, unwritten, second, 100, 48000.0f)) ::_exit(3);
    render(rec, 100, 48000, 48000.0f);
    std::fprintf(report, "pending=%zu\n", recording_pending_count());
    std::fprintf(report, "descriptors=%d\n", open_descriptors() - before);
    const auto start = std::chrono::steady_clock::now();
    const RecordingsFinished end = engine_finish_recordings(std::chrono::seconds(10));
    std::fprintf(report, "waited=%s\n",
                 std::chrono::steady_clock::now() - start < std::chrono::seconds(1) ? "no" : "yes");
    std::fprintf(report, "lost=%zu\n", end.lost - lost_before);
  });
  ASSERT_TRUE(child.ended);
  std::map<std::string, std::string> seen = child.said;
  const std::string& lines = child.lines;
  if (seen.count("skip")) GTEST_SKIP() << seen["skip"];

  EXPECT_EQ(seen["pending"], "0");
  EXPECT_EQ(seen["descriptors"], "0");
  EXPECT_EQ(seen["waited"], "no");
  EXPECT_EQ(seen["lost"], "1") << "the replaced recording is no loss";
  EXPECT_EQ(lines,
            "[native audio] dropped recording '" + replaced +
                "': its thread failed to start: Resource temporarily unavailable; its empty file "
                "removed\n"
                "[native audio] recording not written to '" +
                unwritten + "': writer thread failed to start: Resource temporarily unavailable\n");
  EXPECT_TRUE(fs::is_empty(dir));
}

// Where the system refuses to remove a reserved file (a file system gone read-only, a folder
// made read-only), the file stays at its path and the line says so and why: it is never said to
// have moved. A replaced recording's file that stays is said too, and is still no loss.
TEST(Recording, AFileTheSystemWillNotRemoveIsSaidToStayAtItsPathWithTheReason) {
  const std::string dir = make_test_dir("rec");
  const std::string replaced = dir + "/replaced.wav", written = dir + "/written.wav",
                    kept = dir + "/kept.wav", stuck = dir + "/stuck.wav";
  const ChildReport child = run_in_child([&](FILE* report) {
    std::string why;
    if (!refuse_calls(SYS_unlinkat, EROFS, why)) {
      std::fprintf(report, "skip=%s\n", why.c_str());
      return;
    }
    const std::size_t lost_before = recording_lost_count();  // earlier tests' in a whole run
    reserve_recording(kept);  // handed to no engine: given up at the bound
    Recording rec;
    if (!start(rec, 1.0f, replaced, 0, 48000.0f)) ::_exit(3);
    render(rec, 0, 100, 48000.0f);
    if (!start(rec, 1.0f, written, 100, 48000.0f)) ::_exit(3);
    render(rec, 100, 48000, 48000.0f);
    if (!wait_until([] { return recording_pending_count() == 1; })) ::_exit(4);
    const RecordingsFinished first = engine_finish_recordings(std::chrono::milliseconds(300));
    // Now emptying is refused too; the file holds what another program wrote.
    if (!refuse_calls(SYS_ftruncate, EROFS, why)) ::_exit(5);
    reserve_recording(stuck);
    std::ofstream(stuck) << "a header and half a recording";
    const RecordingsFinished second = engine_finish_recordings(std::chrono::milliseconds(300));
    std::fprintf(report, "lost=%zu,%zu\n", first.lost - lost_before, second.lost - first.lost);
  });
  ASSERT_TRUE(child.ended);
  if (child.said.count("skip")) GTEST_SKIP() << child.said.at("skip");
  const std::string& lines = child.lines;

  EXPECT_EQ(child.said.at("lost"), "1,1") << "the replaced recording is no loss";
  const std::string within = "[native audio] recording not written: not finished within 0.3 s, ";
  EXPECT_EQ(lines, "[native audio] dropped recording '" + replaced +
                       "': its empty file stays at its path (cannot remove it: Read-only file "
                       "system)\n" +
                       within + "left empty at its path: '" + kept +
                       "' (cannot remove it: Read-only file system)\n" + within +
                       "left as it was at its path: '" + stuck +
                       "' (cannot empty it: Read-only file system; cannot remove it: Read-only "
                       "file system)\n");
  EXPECT_EQ(fs::file_size(replaced), 0u);
  EXPECT_EQ(wav_sizes(written).frames(), 48000u);
  EXPECT_EQ(fs::file_size(kept), 0u);
  EXPECT_EQ(read_file(stuck), "a header and half a recording");
}

// The second takes the first one's name once that file has been renamed (two starts in one
// second can): each capture still goes into its own file.
TEST(Recording, TwoCapturesFinishedOneAfterTheOtherWriteTwoFilesEvenUnderOneName) {
  const std::string dir = make_test_dir("rec");
  const std::string path = dir + "/take.wav";
  Recording rec;
  ASSERT_TRUE(start(rec, 1.0f, path, 0, 48000.0f));
  render(rec, 0, 48000, 48000.0f, 0.5f);
  fs::rename(path, dir + "/first take.wav");
  ASSERT_TRUE(start(rec, 1.0f, path, 48000, 48000.0f));
  render(rec, 48000, 1000, 48000.0f, -0.5f);
  stop_recording(rec, 48000.0f);
  const Wav a = wait_for_wav(dir + "/first take.wav");
  const Wav b = wait_for_wav(path);
  EXPECT_EQ(a.samples.size(), 96000u);
  EXPECT_EQ(a.samples.back(), 16383);
  EXPECT_EQ(b.samples.size(), 2000u);
  EXPECT_EQ(b.samples.back(), -16383);
}

// The command reserves each capture's file, empty, before the worker hears of it; a dropped
// capture's reservation goes again, and only the reserved file does: not one put at its name.
TEST(Recording, ASecondStartDropsTheFirstCaptureWithoutAFile) {
  struct Row {
    const char* what;
    std::function<void(const std::string& dir)> meanwhile;
    std::vector<std::string> left;  // besides second.wav
  };
  const Row rows[] = {
      {"the reserved file as it was", [](const std::string&) {}, {}},
      {"the reserved file renamed, another file put at its name",
       [](const std::string& dir) {
         fs::rename(dir + "/first.wav", dir + "/moved.wav");
         std::ofstream(dir + "/first.wav") << "an earlier recording";
       },
       {"first.wav", "moved.wav"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string dir = make_test_dir("rec");
    Recording rec;
    ASSERT_TRUE(start(rec, 1.0f, dir + "/first.wav", 0, 48000.0f));
    render(rec, 0, 1000, 48000.0f);
    row.meanwhile(dir);
    ASSERT_TRUE(start(rec, 1.0f, dir + "/second.wav", 1000, 48000.0f));
    render(rec, 1000, 48000, 48000.0f);
    EXPECT_EQ(wait_for_wav(dir + "/second.wav").samples.size(), 96000u);
    const auto left = [&] {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "second.wav") names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
      return names;
    };
    EXPECT_TRUE(wait_until([&] { return left() == row.left; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the removal has had its turn
    EXPECT_EQ(left(), row.left);
    if (!row.left.empty()) {
      EXPECT_EQ(read_file(dir + "/first.wav"), "an earlier recording");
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
  const std::size_t lost_before = recording_lost_count();
  Recording rec;
  EXPECT_FALSE(start(rec, 600.0f, dir + "/huge.wav", 0, 192000.0f));
  EXPECT_FALSE(rec.active);
  render(rec, 0, 1000, 192000.0f);
  EXPECT_EQ(log_lines_with("recording refused"), 1);
  ASSERT_TRUE(start(rec, 1.0f, dir + "/small.wav", 1000, 48000.0f));
  render(rec, 1000, 48000, 48000.0f);
  EXPECT_EQ(wait_for_wav(dir + "/small.wav").samples.size(), 96000u);
  EXPECT_TRUE(wait_until([&] { return !fs::exists(dir + "/huge.wav"); }));
  EXPECT_EQ(recording_lost_count(), lost_before + 1) << "a refused recording is lost";
}
#endif
