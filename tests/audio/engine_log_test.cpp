/*
 * Checks where the engine log writes and what it refuses to write to. open_engine_log starts a
 * file at engine_log_path, which follows TMPDIR, and engine_log sends lines to standard error and,
 * once a file is open, to that file as well. Tests therefore set TMPDIR before they ask for the
 * path or open the log. The largest test plants different things at the path and checks that the
 * open returns, replaces only a suitable file and leaves everything else as it was. The last one
 * starts the whole engine with a FIFO in the way.
 */
#include "audio/engine_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "audio/engine.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

// The stream is a temporary, so the text is flushed and the file closed before the function
// returns.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// All that a descriptor reads from the start of its file.
std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  // Reading at an explicit offset leaves the descriptor's own position alone, so the result always
  // starts at the file's beginning. The loop ends at end of file or on an error.
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the open on a thread of its own; a FIFO that holds it gets a reader so the thread ends.
bool open_returns_within(std::chrono::seconds limit) {
  // The future of std::async waits for its thread when destroyed, so an open that never returned
  // would hang the whole test program instead of failing one test.
  auto opened = std::async(std::launch::async, open_engine_log);
  if (opened.wait_for(limit) == std::future_status::ready) return true;
  // Opening a FIFO for writing blocks until a reader appears. A non-blocking open for reading
  // returns at once and lets the writer through; it is closed only after the thread has finished.
  const int reader = ::open(engine_log_path().c_str(), O_RDONLY | O_NONBLOCK);
  opened.wait();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace

TEST(EngineLog, BeforeAnyOpenALineGoesToStandardErrorOnly) {
  const std::string dir = use_private_tmpdir();
  StderrCapture err;
  engine_log("early line");
  // The comparison is exact: standard error gets the prefix but no time stamp.
  EXPECT_EQ(err.text(), "[native audio] early line\n");
  EXPECT_EQ(read_file(engine_log_path()), "");
}

TEST(EngineLog, EachOpenStartsANewFileWithTheFirstLineThenStampedLines) {
  const std::string dir = use_private_tmpdir();
  EXPECT_EQ(engine_log_path(), dir + "/quenvar-synth-engine.log");
  StderrCapture err;
  open_engine_log();
  engine_log("worker thread starting");
  open_engine_log();  // a second worker start begins a new file
  engine_log("second");
  const std::string file = read_file(engine_log_path());
  const std::string first = "engine log opened at " + engine_log_path() + " (pid " + std::to_string(getpid()) + ")";
  EXPECT_EQ(file.find("worker thread starting"), std::string::npos);
  ASSERT_EQ(file[0], '[');
  // The stamp differs on every run, so the checks locate its closing bracket and compare only the
  // text two characters after it.
  const auto close = file.find("] ");
  EXPECT_EQ(file.substr(close + 2, first.size() + 1), first + "\n");
  EXPECT_NE(file.find("] second\n"), std::string::npos);
  // In a stamp such as [1700000000.500] the point stands four characters before the closing
  // bracket.
  EXPECT_EQ(file[close - 4], '.');  // three decimals
  // Standard error keeps the lines of the first open, although the file was begun anew.
  EXPECT_NE(err.text().find("[native audio] " + first + "\n[native audio] worker thread starting\n"), std::string::npos);
}

TEST(EngineLog, StampsHaveThreeDecimals) {
  // The argument is in nanoseconds, so 1,000,000 gives 0.001. A time below zero prints as zero
  // without a minus sign.
  EXPECT_EQ(engine_log_stamp(1700000000500000000LL), "[1700000000.500] ");
  EXPECT_EQ(engine_log_stamp(1000000LL), "[0.001] ");
  EXPECT_EQ(engine_log_stamp(-5), "[0.000] ");
}

TEST(EngineLog, ADeletedFileDoesNotStopTheLog) {
  use_private_tmpdir();
  StderrCapture err;
  open_engine_log();
  ::unlink(engine_log_path().c_str());
  // On POSIX systems an open descriptor outlives its file's name, so the log call must carry on;
  // the line is looked for on standard error.
  engine_log("after delete");
  EXPECT_NE(err.text().find("[native audio] after delete\n"), std::string::npos);
}

// What may already sit at the log's path when a worker starts. `plant` makes it in `dir`
// (the path is dir + "/quenvar-synth-engine.log") and returns the file whose content must
// survive, or "" when the log itself should be used.
struct Planted {
  const char* what;
  std::function<std::string(const std::string& dir, const std::string& path)> plant;
  const char* refusal;  // part of the stderr line; nullptr when the file is used
  bool needs_root = false;  // giving a file to another user takes root
  mode_t umask = 022;       // in force while the log opens
};

// Each case gets a fresh folder, plants its obstacle, records what is there, opens the log under a
// time limit and logs one line. A null refusal means the log must end up in a new private file;
// otherwise it must explain itself once on standard error and touch nothing.
TEST(EngineLog, ReplacesOnlyARegularFileOfThisUserWithOneLinkAndNothingElse) {
  const std::vector<Planted> cases = {
      {"missing file", [](const std::string&, const std::string&) { return std::string(); },
       nullptr},
      {"missing file, umask without the owner's write bit",
       [](const std::string&, const std::string&) { return std::string(); }, nullptr, false, 0277},
      {"ordinary file from an earlier run, readable by everyone",
       [](const std::string&, const std::string& path) {
         write_file(path, "old line of an earlier run\n");
         // The mode is set explicitly because the one given at creation depends on the umask. The
         // log that takes this file's place must still end up readable by its owner only.
         EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
         return std::string();
       },
       nullptr},
      {"symbolic link to a user's file",
       [](const std::string& dir, const std::string& path) {
         write_file(dir + "/precious", "the user's own words\n");
         EXPECT_EQ(::symlink((dir + "/precious").c_str(), path.c_str()), 0);
         return dir + "/precious";
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [](const std::string& dir, const std::string& path) {
         // The target does not exist, and a plain creating open would follow the link and make it.
         // A later check looks for exactly that file.
         EXPECT_EQ(::symlink((dir + "/made-through-link").c_str(), path.c_str()), 0);
         return dir + "/made-through-link";
       },
       "is a symbolic link"},
      {"FIFO",
       [](const std::string&, const std::string& path) {
         // Nobody reads this FIFO, so a blocking open for writing would never return.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return std::string();
       },
       "is not a regular file"},
      {"FIFO that someone reads",
       [](const std::string&, const std::string& path) {
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // With a reader present, opening for writing succeeds at once, so this case can be
         // refused only by looking at the file type. The variable is static so that the descriptor
         // outlives the lambda; an earlier one is closed if the test is repeated.
         static int reader = -1;  // kept open for the rest of the test
         if (reader >= 0) ::close(reader);
         reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
         EXPECT_GE(reader, 0);
         return std::string();
       },
       "is not a regular file"},
      {"file of another user",
       [](const std::string&, const std::string& path) {
         write_file(path, "someone else's log\n");
         EXPECT_EQ(::chown(path.c_str(), 12345, 12345), 0);
         return path;
       },
       "is owned by another user", true},
      {"hard link to a user's file",
       [](const std::string& dir, const std::string& path) {
         // Both names lead to the same file, a regular one with the right owner, so only the link
         // count of two gives it away. Writing to the log path would change the user's file.
         write_file(dir + "/precious", "the user's own words\n");
         EXPECT_EQ(::link((dir + "/precious").c_str(), path.c_str()), 0);
         return dir + "/precious";
       },
       "has more than one link"},
      {"folder",
       [](const std::string&, const std::string& path) {
         EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
         return std::string();
       },
       "is not a regular file"},
      {"no temporary folder",
       [](const std::string& dir, const std::string&) {
         EXPECT_EQ(::rmdir(dir.c_str()), 0);
         return std::string();
       },
       "could not be created: No such file or directory"},
  };
  std::string not_run;
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases that need root are collected and reported as a skip after the loop, so the others
    // still run for an ordinary user.
    if (c.needs_root && ::geteuid() != 0) {
      not_run += std::string(" '") + c.what + "'";
      continue;
    }
    const std::string dir = make_test_dir("qs-log");
    setenv("TMPDIR", dir.c_str(), 1);
    const std::string path = engine_log_path();
    const std::string kept = c.plant(dir, path);
    const std::string kept_before = kept.empty() ? "" : read_file(kept);
    // Someone who opened the file at the path before the start, while it could be read.
    struct stat old {};
    // lstat does not follow links, so this is true only for a regular file standing at the path
    // itself.
    const bool old_file = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const int old_reader = old_file ? ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    const std::string old_before = old_file ? read_file(path) : "";
    StderrCapture err;
    // A umask of 0277 would turn a requested mode of 0600 into 0400, yet the file must still end
    // up as 0600. The umask belongs to the whole process, so it is put back right after the open,
    // before an assertion can leave the test.
    const mode_t umask_before = ::umask(c.umask);
    const bool returned = open_returns_within(std::chrono::seconds(5));
    ::umask(umask_before);
    ASSERT_TRUE(returned) << "the open waited";
    engine_log("probe line");
    const std::string first =
        "engine log opened at " + path + " (pid " + std::to_string(getpid()) + ")";
    const std::string said = err.text();
    if (c.refusal == nullptr) {
      EXPECT_NE(said.find("[native audio] " + first + "\n"), std::string::npos) << said;
      EXPECT_EQ(said.find("not opened"), std::string::npos) << said;
      const std::string file = read_file(path);
      EXPECT_EQ(file.find("earlier run"), std::string::npos) << file;
      EXPECT_NE(file.find("] " + first + "\n"), std::string::npos) << file;
      EXPECT_NE(file.find("] probe line\n"), std::string::npos) << file;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << "the log names devices and paths";
    } else {
      // One line says why, none says it opened, and the log goes on to standard error only.
      const std::string why = "[native audio] engine log not opened: " + path + " " + c.refusal;
      EXPECT_NE(said.find(why), std::string::npos) << said;
      EXPECT_EQ(said.find("engine log opened"), std::string::npos) << said;
      // The search resumes one character after the first match, so a second refusal line would be
      // found.
      EXPECT_EQ(said.find("[native audio] engine log not opened", said.find(why) + 1),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("[native audio] probe line\n"), std::string::npos) << said;
      if (!kept.empty()) {
        EXPECT_EQ(read_file(kept), kept_before);
      }
      struct stat st {};
      // stat follows links, so this fails if the open created the target of the dangling link.
      EXPECT_NE(::stat((dir + "/made-through-link").c_str(), &st), 0) << "created through a link";
    }
    if (old_file) {
      ASSERT_GE(old_reader, 0);
      // The descriptor still refers to the old file even after the path names a new one.
      // Truncating and reusing that file would show the new log to anyone who had opened it
      // earlier, so its content must be the same as before.
      EXPECT_EQ(read_fd(old_reader), old_before) << "the earlier file shows this run";
      ::close(old_reader);
    }
    // One case removes its folder, which leaves nothing to list.
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Planted files such as precious may stay. Any other name containing engine.log would be a
      // temporary file the open did not clear away.
      EXPECT_TRUE(name == "quenvar-synth-engine.log" ||
                  name.find("engine.log") == std::string::npos)
          << "left behind: " << name;
    }
  }
  if (!not_run.empty()) GTEST_SKIP() << "these cases need root, not run:" << not_run;
}

TEST(EngineLog, ATemporaryFolderWithTrailingSlashesGivesOneSeparator) {
  const std::string dir = make_test_dir("qs-log");
  for (const std::string& given : {dir + "/", dir + "//"}) {
    setenv("TMPDIR", given.c_str(), 1);
    EXPECT_EQ(engine_log_path(), dir + "/quenvar-synth-engine.log") << given;
  }
  // For the root folder the slash is itself the whole path, so trimming must still leave one
  // separator.
  setenv("TMPDIR", "/", 1);
  EXPECT_EQ(engine_log_path(), "/quenvar-synth-engine.log");
  // The path is also checked through a real open, since the opening line repeats the path that was
  // used.
  setenv("TMPDIR", (dir + "/").c_str(), 1);
  StderrCapture err;
  open_engine_log();
  EXPECT_NE(err.text().find("engine log opened at " + dir + "/quenvar-synth-engine.log (pid"),
            std::string::npos)
      << err.text();
}

TEST(EngineLog, AFifoAtTheLogPathDoesNotHoldUpTheEngineStart) {
  const std::string dir = use_private_tmpdir();
  ASSERT_EQ(::mkfifo(engine_log_path().c_str(), 0600), 0);
  audio_output_select(virtual_audio_backend());
  VirtualDeviceSpec spec;
  spec.name = "Speakers_A";
  // With manual pace the device asks for no audio by itself, so the test depends only on the
  // start.
  spec.pace = VirtualPace::Manual;
  virtual_audio_add_device(spec);
  StderrCapture err;
  auto started = std::async(std::launch::async, start_engine);
  if (started.wait_for(std::chrono::seconds(8)) != std::future_status::ready) {
    // As in open_returns_within, a reader frees a blocked start so that its thread can end before
    // the test fails.
    const int reader = ::open(engine_log_path().c_str(), O_RDONLY | O_NONBLOCK);
    started.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "the start waited on the FIFO";
  }
  const Result<std::string> r = started.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.value().rfind("Native audio engine started on 'Speakers_A'", 0), 0u) << r.value();
  // A refused log file costs only the file: the engine starts and its lines still reach standard
  // error.
  EXPECT_NE(err.text().find("[native audio] worker thread starting\n"), std::string::npos);
}
