// Recordings as a user scripts them with the real driver, under conditions a desktop meets: a
// full disk, a FIFO at the file's name, a script that ends, another user's folder, a documents
// path that is not UTF-8. Every file left has a header that agrees with its size.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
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
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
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
  EXPECT_EQ(driver.end_input(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - end, std::chrono::seconds(3));
  EXPECT_EQ(lines_with(read_file(err), "recording not written").size(), 1u) << read_file(err);
  EXPECT_TRUE(fs::is_fifo(path));
}

// A recording still not written when the end of input's wait runs out is removed, and the
// driver's exit status tells the script that it lost one. The writer is held here on a full
// pipe as standard error, where it reports its file deleted.
TEST(RecordingThroughTheDriver, ARecordingRemovedAtTheEndOfTheWaitMakesTheDriverExitWith3) {
  const std::string home = make_test_dir("qs-home");
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  DriverProcess driver(home, "--output virtual", err[1]);
  std::string said;
  const auto read_until = [&](const std::string& text) {
    while (said.find(text) == std::string::npos) {
      pollfd p{err[0], POLLIN, 0};
      char buf[4096];
      if (::poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = ::read(err[0], buf, sizeof buf);
      if (n <= 0) return false;
      said.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(driver.ask(kStartEngine).contains("ok"));
  ASSERT_TRUE(read_until("engine started, default device")) << said;
  const std::string syscall = "/proc/" + std::to_string(driver.pid()) + "/syscall";
  if (read_file(syscall).empty()) {
    ::close(err[1]);
    ::close(err[0]);
    GTEST_SKIP() << syscall << " cannot be read here: no way to see the driver wait";
  }
  const std::string path = driver.ask(start_recording(1)).value("ok", "");
  ASSERT_FALSE(path.empty());
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Full, and back to waiting writes (the driver shares the flag) before the writer's line.
  ASSERT_EQ(::fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
  const std::string fill(4096, '#');
  while (::write(err[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(err[1], F_SETFL, 0), 0);
  ::close(err[1]);
  ASSERT_EQ(driver.ask({{"cmd", "native_stop_recording"}}), json({{"ok", nullptr}}));

  // The driver then waits 10 s for the writer, removes the recording and says so on the pipe,
  // where its main thread waits too.
  const auto main_thread_writes_to_stderr = [&] {
    std::istringstream call(read_file(syscall));
    long number = -1;
    std::string fd;
    call >> number >> fd;
    return number == SYS_write && fd == "0x2";
  };
  driver.close_input();
  EXPECT_TRUE(wait_until(main_thread_writes_to_stderr, std::chrono::seconds(30)));
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, n);
  ::close(err[0]);
  EXPECT_EQ(driver.end_input(), 3);
  EXPECT_EQ(lines_with(said, "recording not written: '" + path + "' was deleted").size(), 1u);
  EXPECT_EQ(
      lines_with(said, "recording not written: not finished within 10 s, removed: '" + path + "'")
          .size(),
      1u)
      << said.substr(said.rfind('#') + 1);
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
