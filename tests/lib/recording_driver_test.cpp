// Recordings as a user scripts them with the real driver, under conditions a desktop meets: a
// full disk, a FIFO at the file's name, a script that ends, another user's folder, a documents
// path that is not UTF-8. Every file left has a header that agrees with its size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_util.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Lines of `text` that hold `needle`.
std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// The files in a folder, by name.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
  return names;
}

std::string script_of(const std::vector<json>& requests) {
  std::string s;
  for (const json& r : requests) s += r.dump() + "\n";
  return s;
}

const json kStartEngine = {{"cmd", "start_native_engine"}};
json start_recording(float seconds) {
  return {{"cmd", "native_start_recording"}, {"args", {{"durationSec", seconds}}}};
}
json sleep_for(double seconds) {
  return {{"sleep", seconds}};
}

// A command prefix that runs a program in a mount namespace of its own, or why there is none:
// a user namespace where the kernel lets anyone make one, else a plain one for root.
std::optional<std::vector<std::string>> private_mount_namespace(std::string& why) {
  if (std::system("unshare --user --map-root-user --mount true >/dev/null 2>&1") == 0)
    return std::vector<std::string>{"unshare", "--user", "--map-root-user", "--mount"};
  if (::geteuid() == 0) {
    if (std::system("unshare --mount true >/dev/null 2>&1") == 0)
      return std::vector<std::string>{"unshare", "--mount"};
    why = "unshare --mount is refused here, even to root";
  } else {
    why = "this kernel allows no user namespace to an ordinary user, and the test is not root";
  }
  return std::nullopt;
}

// A disk that fills in the middle of a recording: the file keeps the whole frames that reached
// it, its header says exactly that, and the line gives the same count.
TEST(RecordingThroughTheDriver, OnAFullDiskTheFileKeepsWhatWasWrittenUnderATrueHeader) {
  std::string why;
  const std::optional<std::vector<std::string>> ns = private_mount_namespace(why);
  if (!ns) GTEST_SKIP() << "no private mount namespace for a small file system: " << why;
  const std::string home = make_test_dir("qs-home");
  const std::string out = make_test_dir("qs-copied");
  fs::create_directories(home + "/Documents");
  // Documents is a tmpfs of 400 KiB, seen by the driver alone. It goes with the namespace, so
  // the wrapper copies the folder's files out, each with the size it had inside.
  const std::string wrapper =
      "home=$1; out=$2; shift 2\n"
      "mount -t tmpfs -o size=400k qs-full \"$home/Documents\" || exit 97\n"
      "\"$@\"; status=$?\n"
      "for f in \"$home/Documents/Quenvar Synth\"/*; do\n"
      "  [ -e \"$f\" ] || continue\n"
      "  wc -c < \"$f\" > \"$out/$(basename \"$f\").size\" && cp \"$f\" \"$out/\"\n"
      "done\n"
      "exit $status\n";
  DriverSetup setup{script_of({kStartEngine, start_recording(5), sleep_for(3)}),
                    "--output virtual --pace fast",
                    home,
                    {},
                    -1};
  setup.wrapper = *ns;
  for (const char* w : {"sh", "-c", wrapper.c_str(), "sh", home.c_str(), out.c_str()})
    setup.wrapper.push_back(w);
  const DriverRun r = run_driver(setup);
  if (r.exit_code == 97) GTEST_SKIP() << "a tmpfs cannot be mounted here: " << r.stderr_text;
  EXPECT_EQ(r.exit_code, 3) << "a recording cut short is lost to the script: " << r.stderr_text;
  ASSERT_EQ(r.answers.size(), 3u) << r.stdout_text;
  const std::string path = r.answers[1].value("ok", "");
  const std::string name = fs::path(path).filename();
  ASSERT_FALSE(name.empty()) << r.answers[1];
  EXPECT_EQ(files_in(out).size(), 2u) << "the recording and its size, nothing else";

  const std::string copy = out + "/" + name;
  const WavSizes w = wav_sizes(copy);
  EXPECT_EQ(std::to_string(w.file_bytes) + "\n", read_file(copy + ".size"));
  EXPECT_TRUE(w.consistent()) << w.file_bytes << " bytes, RIFF " << w.riff << ", data " << w.data;
  EXPECT_GT(w.frames(), 0u);
  EXPECT_LE(w.file_bytes, 400u * 1024u);

  const std::vector<std::string> cut = lines_with(r.stderr_text, "recording '" + path + "'");
  ASSERT_EQ(cut.size(), 1u) << r.stderr_text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      cut[0], m, std::regex("cut short: ([0-9]+) of ([0-9]+) samples written \\((.*)\\)$")))
      << cut[0];
  EXPECT_EQ(std::stoull(m[1]), w.frames() * 2) << cut[0];
  EXPECT_EQ(m[2], "480000") << "the whole 5 s should have been captured: " << cut[0];
  EXPECT_EQ(m[3], "No space left on device");
  EXPECT_TRUE(lines_with(r.stderr_text, "not written").empty()) << r.stderr_text;
}

// The file or its folder moved while the recording runs, in a file manager, say: the whole
// recording goes into the file where it now is, under a true header, and nothing is made at the
// old path.
TEST(RecordingThroughTheDriver, AFileOrFolderRenamedDuringTheRecordingHoldsTheWholeRecording) {
  struct Row {
    const char* what;
    std::function<std::string(const fs::path& path)> move;  // answers where the file is now
  };
  const Row rows[] = {
      {"the folder renamed",
       [](const fs::path& path) {
         const fs::path folder = path.parent_path();
         const fs::path renamed = folder.parent_path() / "Old takes";
         fs::rename(folder, renamed);
         return (renamed / path.filename()).string();
       }},
      {"the file renamed",
       [](const fs::path& path) {
         const fs::path renamed = path.parent_path() / "my take.wav";
         fs::rename(path, renamed);
         return renamed.string();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string home = make_test_dir("qs-home");
    // At 48 kHz the worker's look-ahead is half a second: the capture runs on for at least half
    // a second after the answer, long after the move.
    DriverProcess driver(home, "--output virtual");
    ASSERT_TRUE(driver.ask(kStartEngine).contains("ok"));
    const std::string path = driver.ask(start_recording(1)).value("ok", "");
    ASSERT_FALSE(path.empty());
    const std::string now_at = row.move(path);
    WavSizes w;
    EXPECT_TRUE(wait_until(
        [&] {
          w = wav_sizes(now_at);
          return w.consistent() && w.frames() > 0;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(driver.end_input(), 0);
    EXPECT_EQ(w.frames(), 48000u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    const std::string err = read_file(home + "/tmp/stderr.txt");
    EXPECT_TRUE(lines_with(err, "] recording").empty()) << err;
  }
}

// The file deleted and a named pipe put at its name between the answer and the write: the writer
// makes nothing again and opens nothing at the name, so it waits for no reader; it says once
// that the file was deleted.
TEST(RecordingThroughTheDriver, AFifoInPlaceOfTheDeletedFileIsNeitherOpenedNorWaitedOn) {
  const std::string home = make_test_dir("qs-home");
  DriverProcess driver(home, "--output virtual");
  ASSERT_TRUE(driver.ask(kStartEngine).contains("ok"));
  const std::string path = driver.ask(start_recording(1)).value("ok", "");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const std::string deleted =
      "[native audio] recording not written: '" + path + "' was deleted during the recording";
  const std::string err = home + "/tmp/stderr.txt";
  EXPECT_TRUE(wait_until([&] { return !lines_with(read_file(err), deleted).empty(); },
                         std::chrono::seconds(10)));
  const auto end = std::chrono::steady_clock::now();
  EXPECT_EQ(driver.end_input(), 3) << "the deleted recording is lost to the script";
  EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(3));
  EXPECT_EQ(lines_with(read_file(err), "recording not written").size(), 1u) << read_file(err);
  EXPECT_TRUE(fs::is_fifo(path));
}

// The folder the driver's recordings go to, under `home`.
std::string export_folder(const std::string& home) {
  return home + "/Documents/Quenvar Synth";
}

// The wrapper that gives the driver a Documents folder on a tmpfs of `size` of its own, full
// from the start when `full`; nullopt, with the reason, where no mount namespace can be made.
std::optional<std::vector<std::string>> small_disk(const std::string& home, const char* size,
                                                   bool full, std::string& why) {
  std::optional<std::vector<std::string>> ns = private_mount_namespace(why);
  if (!ns) return std::nullopt;
  fs::create_directories(home + "/Documents");
  const std::string script =
      std::string("mount -t tmpfs -o size=") + size + " qs-disk \"$1/Documents\" || exit 97\n" +
      (full ? "head -c 1M /dev/zero > \"$1/Documents/filler\" 2>/dev/null\n" : "") +
      "shift; exec \"$@\"\n";
  for (const char* w : {"sh", "-c", script.c_str(), "sh", home.c_str()}) ns->push_back(w);
  return ns;
}

// The driver's exit status tells a script whether every recording it started ended as a whole
// file: 3 for one lost in any way, 0 when each was written, replaced or stopped early. The line
// says what happened to the lost one.
TEST(RecordingThroughTheDriver, TheExitStatusIs3ForEveryRecordingThatDidNotEndAsAWholeFile) {
  enum class Disk { Own, Full, Small };
  struct Row {
    const char* what;
    Disk disk;
    std::vector<json> script;
    bool deleted;  // the file deleted as soon as it is made
    bool held;     // the writer held in a write, past the end's wait
    int status;
    std::string line;  // what is said of the recording, after "[native audio] "; "" for nothing
  };
  const std::vector<json> one_second = {kStartEngine, start_recording(1), sleep_for(1.5)};
  const Row rows[] = {
      {"written whole", Disk::Own, one_second, false, false, 0, ""},
      {"replaced by a newer one",
       Disk::Own,
       {kStartEngine, start_recording(1), start_recording(1), sleep_for(1.5)},
       false,
       false,
       0,
       ""},
      {"stopped early",
       Disk::Own,
       {kStartEngine, start_recording(5), sleep_for(0.3), {{"cmd", "native_stop_recording"}}},
       false,
       false,
       0,
       ""},
      {"a disk full from the start", Disk::Full, one_second, false, false, 3,
       "recording not written: cannot write '{}': No space left on device"},
      {"a disk that fills part way", Disk::Small, one_second, false, false, 3,
       "recording '{}' cut short: "},
      {"the file deleted", Disk::Own, one_second, true, false, 3,
       "recording not written: '{}' was deleted during the recording"},
      {"not finished within the 10 s", Disk::Own, one_second, false, true, 3,
       "recording not written: not finished within 10 s, removed: '{}'"},
  };
  // The rows are separate drivers, each with a home of its own: they run side by side, so the
  // one that waits out the 10 s costs no more than that.
  const auto run = [&](const Row& row) {
    SCOPED_TRACE(row.what);
    const std::string home = make_test_dir("qs-home");
    DriverSetup setup{script_of(row.script), "--output virtual", home, {}, -1};
    if (row.disk != Disk::Own) {
      std::string why;
      const auto wrapper = small_disk(home, "64k", row.disk == Disk::Full, why);
      if (!wrapper) {
        std::printf("skipped '%s': no private mount namespace for a small disk: %s\n", row.what,
                    why.c_str());
        return;
      }
      setup.wrapper = *wrapper;
    }
    WriteHold hold(SYS_pwrite64, 2);  // the header and one chunk reach the file
    if (row.held) setup.hold = &hold;
    std::atomic<bool> done{false};
    std::thread deleter([&] {
      while (row.deleted && !done) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(export_folder(home), ec)) {
          fs::remove(e.path());
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const DriverRun r = run_driver(setup);
    done = true;
    deleter.join();
    if (r.exit_code == 97) {
      std::printf("skipped '%s': a tmpfs cannot be mounted here: %s\n", row.what,
                  r.stderr_text.c_str());
      return;
    }
    if (!r.hold_refused.empty()) {
      std::printf("skipped '%s': %s\n", row.what, r.hold_refused.c_str());
      return;
    }
    EXPECT_EQ(r.exit_code, row.status) << r.stderr_text;
    ASSERT_EQ(r.answers.size(), row.script.size()) << r.stdout_text;
    const std::string path = r.answers[1].value("ok", "");
    ASSERT_FALSE(path.empty()) << r.answers[1];
    const std::vector<std::string> said = lines_with(r.stderr_text, "] recording");
    if (row.line.empty()) {
      EXPECT_TRUE(said.empty()) << r.stderr_text;
      const std::vector<std::string> files = files_in(export_folder(home));
      ASSERT_EQ(files.size(), 1u);
      EXPECT_TRUE(wav_sizes(export_folder(home) + "/" + files[0]).consistent());
      return;
    }
    std::string line = "[native audio] " + row.line;
    line.replace(line.find("{}"), 2, path);
    ASSERT_EQ(said.size(), 1u) << r.stderr_text;
    EXPECT_EQ(said[0].substr(0, line.size()), line);
    if (row.disk == Disk::Own) {
      EXPECT_TRUE(files_in(export_folder(home)).empty());
    }
  };
  std::vector<std::thread> running;
  for (const Row& row : rows) running.emplace_back([&] { run(row); });
  for (std::thread& t : running) t.join();
}

// A recording whose writer is held (as a stalled disk holds it) past the end's 10 s is named as
// its file is now, and no file stays under a header that does not count what it holds: one
// renamed is left empty where it went, one deleted is said to be. A writer held only after its
// last write has finished the file, which stays whole, and nothing was lost.
TEST(RecordingThroughTheDriver, AtTheEndOfTheWaitARecordingIsNamedAsItsFileIsNow) {
  struct Row {
    const char* what;
    long held_call;  // the writer held in its third write, or in closing the finished file
    int let_through;
    bool rename;  // else deleted
    int status;
    const char* line;  // after "[native audio] ", {old} and {new} for the paths; "" for none
  };
  const Row rows[] = {
      {"renamed, the writer held part way", SYS_pwrite64, 2, true, 3,
       "recording not written: not finished within 10 s, left empty: '{new}' (moved from '{old}')"},
      {"deleted, the writer held part way", SYS_pwrite64, 2, false, 3,
       "recording not written: not finished within 10 s, deleted during the recording: '{old}'"},
      {"renamed, the writer held after its last write", SYS_close, 0, true, 0, ""},
  };
  // Each row waits out the driver's 10 s: the rows run side by side.
  std::string refused[std::size(rows)];
  const auto run = [&](const Row& row, std::string& hold_refused) {
    SCOPED_TRACE(row.what);
    const std::string home = make_test_dir("qs-home");
    WriteHold hold(row.held_call, row.let_through);
    DriverProcess driver(home, "--output virtual", -1, &hold);
    hold_refused = driver.hold_refused();
    if (!hold_refused.empty()) return;
    ASSERT_TRUE(driver.ask(kStartEngine).contains("ok"));
    const std::string path = driver.ask(start_recording(1)).value("ok", "");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(hold.wait_held(std::chrono::seconds(20)));
    const std::string moved = export_folder(home) + "/my take.wav";
    if (row.rename) {
      fs::rename(path, moved);
    } else {
      fs::remove(path);
    }
    const auto end = std::chrono::steady_clock::now();
    EXPECT_EQ(driver.end_input(), row.status);
    EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(15));
    const std::string err = read_file(home + "/tmp/stderr.txt");
    const std::vector<std::string> said = lines_with(err, "] recording");
    if (*row.line == '\0') {
      EXPECT_TRUE(said.empty()) << err;
      const WavSizes w = wav_sizes(moved);
      EXPECT_TRUE(w.consistent()) << w.file_bytes << " bytes, RIFF " << w.riff << ", data "
                                  << w.data;
      EXPECT_EQ(w.frames(), 48000u);
      return;
    }
    std::string line = std::string("[native audio] ") + row.line;
    line.replace(line.find("{old}"), 5, path);
    if (line.find("{new}") != std::string::npos) line.replace(line.find("{new}"), 5, moved);
    EXPECT_EQ(said, std::vector<std::string>{line}) << err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    if (row.rename) {
      EXPECT_EQ(fs::file_size(moved), 0u) << "a file left with the part that was written";
    }
  };
  std::vector<std::thread> running;
  for (std::size_t i = 0; i < std::size(rows); ++i)
    running.emplace_back([&, i] { run(rows[i], refused[i]); });
  for (std::thread& t : running) t.join();
  if (!refused[0].empty()) GTEST_SKIP() << refused[0];
}

// The end of input waits until each recording's file is dealt with: a replaced or refused
// recording's empty file is removed before the driver ends, however long the removal is held, and
// a file deleted while its writer is part way through is lost, said so and counted.
TEST(RecordingThroughTheDriver, TheEndWaitsUntilEachFileIsDealtWithAndOneDeletedPartWayIsLost) {
  struct Row {
    const char* what;
    std::vector<json> script;
    const char* options;
    const char* memory_limit;  // ulimit -v for the driver, in KiB; "" for none
    long held_call;            // the first unlinkat of a recording, or the writer's third write
    int let_through;
    bool delete_while_held;
    int status;
    bool file_left;    // the last recording's file, whole
    std::string line;  // the one line on recordings, after "[native audio] "; {} for the path
  };
  const Row rows[] = {
      {"a replaced recording",
       {kStartEngine, start_recording(5), start_recording(1)},
       "--output virtual",
       "",
       SYS_unlinkat,
       0,
       false,
       0,
       true,
       ""},
      // 600 s at 384 kHz is a buffer of 1.8 GB; the driver runs in about 0.4 GB.
      {"a recording whose buffer is refused",
       {kStartEngine, start_recording(600)},
       "--output virtual --rate 384000",
       "1200000",
       SYS_unlinkat,
       0,
       false,
       3,
       false,
       "recording refused: no memory for 230400000 frames"},
      {"a file deleted while its writer writes it",
       {kStartEngine, start_recording(1), sleep_for(1.5)},
       "--output virtual",
       "",
       SYS_pwrite64,
       2,
       true,
       3,
       false,
       "recording not written: '{}' was deleted during the recording"},
  };
  const auto run = [&](const Row& row) {
    SCOPED_TRACE(row.what);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (*row.memory_limit != '\0') {
      std::printf("skipped '%s': a sanitizer cannot run under a memory limit\n", row.what);
      return;
    }
#endif
    const std::string home = make_test_dir("qs-home");
    DriverSetup setup{script_of(row.script), row.options, home, {}, -1};
    if (*row.memory_limit != '\0') {
      setup.wrapper = {"sh", "-c", std::string("ulimit -v ") + row.memory_limit + " && exec \"$@\"",
                       "sh"};
    }
    WriteHold hold(row.held_call, row.let_through);
    setup.hold = &hold;
    // Held for a second: long after a driver that no longer waited for the file would have
    // ended.
    std::atomic<bool> ended{false};
    std::thread holder([&] {
      while (!hold.wait_held(std::chrono::milliseconds(100)))
        if (ended) return;
      if (row.delete_while_held) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(export_folder(home), ec)) fs::remove(e.path());
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      hold.release();
    });
    const DriverRun r = run_driver(setup);
    ended = true;
    holder.join();
    if (!r.hold_refused.empty()) {
      std::printf("skipped '%s': %s\n", row.what, r.hold_refused.c_str());
      return;
    }
    EXPECT_EQ(r.exit_code, row.status) << r.stderr_text;
    ASSERT_EQ(r.answers.size(), row.script.size()) << r.stdout_text;
    std::string path;  // the last recording's
    for (const json& a : r.answers)
      if (a.contains("ok") && a["ok"].is_string()) path = a["ok"];
    ASSERT_FALSE(path.empty()) << r.stdout_text;
    const std::vector<std::string> files = files_in(export_folder(home));
    const std::vector<std::string> said = lines_with(r.stderr_text, "] recording");
    if (row.file_left) {
      ASSERT_EQ(files, std::vector<std::string>{fs::path(path).filename()}) << r.stderr_text;
      EXPECT_TRUE(wav_sizes(path).consistent());
      EXPECT_TRUE(said.empty()) << r.stderr_text;
      return;
    }
    EXPECT_TRUE(files.empty()) << files.size() << " files left";
    std::string line = "[native audio] " + row.line;
    if (line.find("{}") != std::string::npos) line.replace(line.find("{}"), 2, path);
    EXPECT_EQ(said, std::vector<std::string>{line}) << r.stderr_text;
  };
  std::vector<std::thread> running;
  for (const Row& row : rows) running.emplace_back([&] { run(row); });
  for (std::thread& t : running) t.join();
}

// The end of a script ends a running recording as native_stop_recording does, and the driver
// leaves only once the file is written: complete, of the length captured, long before the
// recording's own end.
TEST(RecordingThroughTheDriver, AtTheEndOfItsInputTheDriverWritesTheRecordingBeforeItGoes) {
  struct Row {
    const char* what;
    std::vector<json> script;
  };
  const Row rows[] = {
      {"native_stop_recording, then the end of input",
       {kStartEngine, start_recording(10), sleep_for(0.5), {{"cmd", "native_stop_recording"}}}},
      {"the end of input during a 10 s recording",
       {kStartEngine, start_recording(10), sleep_for(1)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string home = make_test_dir("qs-home");
    const auto start = std::chrono::steady_clock::now();
    const DriverRun r = run_driver(script_of(row.script), "--output virtual --rate 8000", home);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.answers.size(), row.script.size()) << r.stdout_text;
    const std::string path = r.answers[1].value("ok", "");
    const WavSizes w = wav_sizes(path);
    EXPECT_TRUE(w.consistent()) << path << ": " << w.file_bytes << " bytes, data " << w.data;
    EXPECT_GT(w.frames(), 0u);
    EXPECT_LT(w.frames(), 10u * 8000u);
    EXPECT_EQ(files_in(fs::path(path).parent_path()).size(), 1u);
    EXPECT_TRUE(lines_with(r.stderr_text, "] recording").empty()) << r.stderr_text;
    EXPECT_LT(took, std::chrono::seconds(6)) << "the driver waited for the whole recording";
  }
}

// The export folder must be the user's; a link of the user's to a folder of the user's is as
// good. Cases that need another user's file run as root only.
TEST(RecordingThroughTheDriver, AnExportFolderOfAnotherUserIsRefusedAndTheUsersOwnLinkWorks) {
  constexpr uid_t kOther = 4242;
  struct Row {
    const char* what;
    bool needs_root;
    // Makes Documents/Quenvar Synth (at `folder`); answers the folder the files land in.
    std::function<std::string(const std::string& folder, const std::string& elsewhere)> make;
    bool refused;
  };
  const auto own_target = [](const std::string& elsewhere) {
    fs::create_directories(elsewhere + "/target");
    return elsewhere + "/target";
  };
  const Row rows[] = {
      {"another user's folder, open to all", true,
       [](const std::string& folder, const std::string&) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
         EXPECT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
         return folder;
       },
       true},
      {"the user's link to a folder of the user's", false,
       [&](const std::string& folder, const std::string& elsewhere) {
         const std::string target = own_target(elsewhere);
         fs::create_directory_symlink(target, folder);
         return target;
       },
       false},
      {"the user's link to another user's folder", true,
       [&](const std::string& folder, const std::string& elsewhere) {
         const std::string target = own_target(elsewhere);
         EXPECT_EQ(::chown(target.c_str(), kOther, kOther), 0);
         fs::create_directory_symlink(target, folder);
         return target;
       },
       true},
      {"another user's link to a folder of the user's", true,
       [&](const std::string& folder, const std::string& elsewhere) {
         const std::string target = own_target(elsewhere);
         fs::create_directory_symlink(target, folder);
         EXPECT_EQ(::lchown(folder.c_str(), kOther, kOther), 0);
         return target;
       },
       true},
      // Open to others, but the user's own: kept as it is.
      {"the user's own folder, open to all", false,
       [](const std::string& folder, const std::string&) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::all);
         return folder;
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && ::geteuid() != 0) {
      std::printf("skipped '%s': giving a file to another user needs root\n", row.what);
      continue;
    }
    const std::string home = make_test_dir("qs-home");
    const std::string folder = home + "/Documents/Quenvar Synth";
    fs::create_directories(home + "/Documents");
    const std::string lands = row.make(folder, make_test_dir("qs-elsewhere"));
    const DriverRun r = run_driver(script_of({kStartEngine, start_recording(1), sleep_for(0.2)}),
                                   "--output virtual --rate 8000 --pace fast", home);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.answers.size(), 3u) << r.stdout_text;
    if (row.refused) {
      EXPECT_EQ(
          r.answers[1],
          json({{"err", "Could not create export dir: '" + folder + "' belongs to another user"}}));
      EXPECT_TRUE(files_in(lands).empty());
    } else {
      const std::string path = r.answers[1].value("ok", "");
      EXPECT_EQ(fs::path(path).parent_path(), folder) << r.answers[1];
      ASSERT_EQ(files_in(lands).size(), 1u);
      EXPECT_TRUE(wav_sizes(lands + "/" + fs::path(path).filename().string()).consistent());
    }
  }
}

// The answer is UTF-8 text naming the file: a documents path that no UTF-8 text names fails,
// saying why, before anything is made.
TEST(RecordingThroughTheDriver, ADocumentsPathThatIsNotUtf8FailsNamingUtf8AndMakesNoFile) {
  const std::string parent = make_test_dir("qs-home");
  const std::string home = parent + "/caf\xe9";
  fs::create_directory(home);
  const DriverRun r = run_driver(script_of({kStartEngine, start_recording(1)}),
                                 "--output virtual --rate 8000 --pace fast", home);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.answers.size(), 2u) << r.stdout_text;
  EXPECT_EQ(r.answers[1],
            json({{"err",
                   "Could not create export dir: the Documents folder's path is not valid "
                   "UTF-8: " +
                       parent + "/caf\uFFFD/Documents"}}));
  EXPECT_FALSE(fs::exists(home + "/Documents"));
  EXPECT_EQ(files_in(parent), std::vector<std::string>{"caf\xe9"});
  EXPECT_TRUE(lines_with(r.stderr_text, "] recording").empty()) << r.stderr_text;
}

}  // namespace
