/*
 * Checks how a recording gets its file: a name made from the clock's second, with a suffix when
 * that name is taken, reserved as an empty file under Documents and handed on with the clamped
 * duration. The first tests work inside this process, calling `export_path_prepare` directly with
 * a fixed second or sending the command through `dispatch` and reading what it posted. The later
 * ones run the real driver and wait for the files to be filled. The in-process tests call
 * `fresh_home` before anything else that touches the folder, because the path is derived from the
 * environment it sets.
 */
#include "lib/export_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge_test_util.h"
#include "driver_util.h"
#include "support/own_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Group 1 is the second and group 2 the optional suffix, as in
// `quenvar-synth-export-1700000000-2.wav`.
const std::regex kExportName(".*/quenvar-synth-export-([0-9]+)(-[0-9]+)?\\.wav");

// Answers 0 for a path that does not have the expected form, which then fails the range checks
// against the clock in the callers.
std::uint64_t second_of(const std::string& path) {
  std::smatch m;
  return std::regex_match(path, m, kExportName) ? std::stoull(m[1]) : 0;
}

// A fresh home without XDG user folders, so Documents is $HOME/Documents. Must run before
// the process first asks for the Documents folder (the answer is cached).
std::string fresh_home() {
  const std::string home = make_test_dir("qs-home");
  setenv("HOME", home.c_str(), 1);
  // This folder is not created, so no settings for user folders can be found in it and the real
  // user's are left out of play.
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  return home;
}

// The limits 1 and 600 themselves pass without a notice, while 0.5 and 900 are moved to the
// nearest limit and reported. The four starts usually fall within one second, so this also covers
// names that would clash.
TEST(ExportPath, DurationsAreClampedIntoOneToSixHundredSecondsAndPostedWithThePath) {
  const std::string home = fresh_home();
  // Posts now land in the list that `posted()` returns, so no engine has to run.
  route_posts_to_test();
  struct Case {
    float sent, posted;
    const char* notice;
  };
  const Case cases[] = {
      {0.5f, 1, "[validate] duration_sec clamped: 0.5 \u2192 [1, 600]\n"},
      {900, 600, "[validate] duration_sec clamped: 900 \u2192 [1, 600]\n"},
      {600, 600, ""},
      {1, 1, ""},
  };
  // Kept across all the cases, so that a path answered twice is noticed even when the two calls
  // are not neighbours.
  std::set<std::string> paths;
  for (const Case& c : cases) {
    posted().clear();
    // The clock is read on both sides of the call. The second in the name must lie between the two
    // readings, which holds even if the clock turns during the call.
    const std::uint64_t before = export_path_clock_seconds();
    testing::internal::CaptureStderr();
    Dispatched d = dispatch("native_start_recording", json{{"durationSec", c.sent}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice);
    const std::uint64_t after = export_path_clock_seconds();
    ASSERT_EQ(d.answers.count, 1);
    ASSERT_TRUE(d.answers.ok) << d.answers.err_text();
    // The answer is JSON text, so the path comes in quotes and has to be parsed before it can be
    // compared with the posted one.
    const std::string path = json::parse(d.answers.ok_text).get<std::string>();
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0].kind, MessageKind::StartRecording);
    EXPECT_EQ(posted()[0].count, 1);
    EXPECT_EQ(posted()[0].v[0], c.posted);
    EXPECT_EQ(posted()[0].text, path);
    // The name carries the whole seconds of the clock at the call; starts within one second
    // take the suffixes after the plain name.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(home) / "Documents" / "Quenvar Synth");
    EXPECT_TRUE(std::regex_match(path, kExportName)) << path;
    EXPECT_GE(second_of(path), before) << path;
    EXPECT_LE(second_of(path), after) << path;
    EXPECT_TRUE(paths.insert(path).second) << "answered twice: " << path;
    // Reserved for the worker, which fills it later.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(fs::file_size(path), 0u);
  }
}

TEST(ExportPath, AMissingFolderIsCreatedWithItsParentsAndAnExistingOneReused) {
  const std::string home = fresh_home();
  route_posts_to_test();
  ASSERT_FALSE(fs::exists(home + "/Documents"));
  // A fixed second makes the whole name predictable. The real clock is not involved.
  Result<Reservation> first = export_path_prepare(1700000000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, home + "/Documents/Quenvar Synth/quenvar-synth-export-1700000000.wav");
  EXPECT_EQ(first->name, "quenvar-synth-export-1700000000.wav");
  EXPECT_TRUE(fs::is_directory(home + "/Documents/Quenvar Synth"));
  // What is held open is the folder and the file that the path names.
  struct stat held {};
  struct stat named {};
  struct stat held_dir {};
  struct stat named_dir {};
  ASSERT_EQ(::fstat(first->file, &held), 0);
  // `lstat` looks at the name itself, so a link put there would not pass for the open file. Inode
  // and device together identify a file; an inode number alone can occur again on another file
  // system.
  ASSERT_EQ(::lstat(first->path.c_str(), &named), 0);
  EXPECT_TRUE(held.st_ino == named.st_ino && held.st_dev == named.st_dev);
  ASSERT_EQ(::fstat(first->dir, &held_dir), 0);
  ASSERT_EQ(::stat((home + "/Documents/Quenvar Synth").c_str(), &named_dir), 0);
  EXPECT_TRUE(held_dir.st_ino == named_dir.st_ino && held_dir.st_dev == named_dir.st_dev);

  // Stands for what the user already keeps in the folder, and must survive the second call.
  std::ofstream(home + "/Documents/Quenvar Synth/keep.wav") << "x";
  // Second 0 is a valid value and gives a plain name of its own. It differs from the first call's
  // second, so no suffix is needed.
  Result<Reservation> again = export_path_prepare(0);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->path, home + "/Documents/Quenvar Synth/quenvar-synth-export-0.wav");
  EXPECT_TRUE(fs::exists(home + "/Documents/Quenvar Synth/keep.wav"));
}

// Whatever holds a name already, even a link to nowhere, keeps it as it was; the recording gets
// the next free suffix, as an empty file of its own.
TEST(ExportPath, ATakenNameIsLeftAsItIsAndTheNextSuffixIsReserved) {
  const std::string home = fresh_home();
  const std::string outside = make_test_dir("qs-outside");
  std::ofstream(outside + "/target") << "precious";
  const fs::path folder = fs::path(home) / "Documents" / "Quenvar Synth";
  fs::create_directories(folder);
  const auto name = [&](const std::string& suffix) {
    return (folder / ("quenvar-synth-export-1700000000" + suffix + ".wav")).string();
  };
  // The planted entries take the plain name and the suffixes -2 to -5, each in a different way.
  // There is no -1: numbering goes from the plain name straight to -2.
  fs::create_symlink(outside + "/target", name(""));
  fs::create_symlink(outside + "/nowhere", name("-2"));
  fs::create_directory(name("-3"));
  std::ofstream(name("-4")) << "an earlier recording";
  std::ofstream{name("-5")};  // empty, but not made for this recording

  Result<Reservation> first = export_path_prepare(1700000000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->path, name("-6"));
  // The same second again: -6 now belongs to the first reservation, so this call has to move on to
  // -7.
  Result<Reservation> second = export_path_prepare(1700000000);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->path, name("-7"));
  for (const std::string& path : {first->path, second->path}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(fs::file_size(path), 0u) << path;
  }
  EXPECT_EQ(read_file(outside + "/target"), "precious");
  // Creating a file through a dangling link would make its target appear. The target must still be
  // missing, and the check does not follow links, so even a link there would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside + "/nowhere")));
  EXPECT_TRUE(fs::is_symlink(name("")));
  EXPECT_TRUE(fs::is_symlink(name("-2")));
  EXPECT_TRUE(fs::is_directory(name("-3")));
  EXPECT_EQ(read_file(name("-4")), "an earlier recording");
  EXPECT_EQ(fs::file_size(name("-5")), 0u);
}

// The search for a free name is bounded, so a full folder leads to an error and not to an endless
// loop.
TEST(ExportPath, WhenEveryNameOfTheSecondIsTakenTheCommandFailsAndCreatesNothing) {
  const std::string home = fresh_home();
  const fs::path folder = fs::path(home) / "Documents" / "Quenvar Synth";
  fs::create_directories(folder);
  std::ofstream{folder / "quenvar-synth-export-1700000000.wav"};
  // The plain name counts as the first try, so the suffixes run from 2 to `kExportNameTries`. With
  // the limit of 100 seen in the message, that is one plain name and 99 with a suffix.
  for (int n = 2; n <= kExportNameTries; ++n)
    std::ofstream{folder / ("quenvar-synth-export-1700000000-" + std::to_string(n) + ".wav")};
  Result<Reservation> path = export_path_prepare(1700000000);
  ASSERT_FALSE(path.ok()) << path->path;
  EXPECT_EQ(path.error(),
            "Could not create export file: every name from quenvar-synth-export-1700000000.wav to "
            "quenvar-synth-export-1700000000-100.wav is taken");
  // The folder holds exactly the planted files, so the failed call left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
            kExportNameTries);
}

TEST(ExportPath, AFileInThePlaceOfTheFolderFailsTheCommandAndNothingIsPosted) {
  const std::string home = fresh_home();
  fs::create_directories(home + "/Documents");
  // A regular file under the folder's name makes creating the folder impossible.
  std::ofstream(home + "/Documents/Quenvar Synth") << "not a folder";
  route_posts_to_test();
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 5}});
  ASSERT_EQ(d.answers.count, 1);
  ASSERT_FALSE(d.answers.ok);
  EXPECT_EQ(d.answers.err_text().rfind("Could not create export dir: ", 0), 0u)
      << d.answers.err_text();
  // The text after the prefix gives the cause. Its wording is not fixed here, only that there is
  // some.
  EXPECT_GT(d.answers.err_text().size(), std::string("Could not create export dir: ").size());
  EXPECT_TRUE(posted().empty());
}

TEST(ExportPath, WithoutADocumentsFolderTheCommandFails) {
  const std::string home = fresh_home();
  // Comes after `fresh_home`, which has just set HOME. Without it there is no base for the
  // Documents folder, and the command must say so instead of choosing another place.
  unsetenv("HOME");
  route_posts_to_test();
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 5}});
  ASSERT_EQ(d.answers.count, 1);
  EXPECT_EQ(d.answers.err, json("Could not resolve user Documents directory"));
  EXPECT_TRUE(posted().empty());
}

TEST(ExportPath, AnInfiniteDurationFailsBeforeAnyFolderIsMade) {
  const std::string home = fresh_home();
  route_posts_to_test();
  // 1e39 fits a double but is above the largest float, about 3.4e38, so it turns into infinity
  // when narrowed. It has to be refused before the clamping, which would otherwise make 600 of it.
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 1e39}});
  EXPECT_EQ(d.answers.err, json("duration_sec must be finite (got inf)"));
  EXPECT_FALSE(fs::exists(home + "/Documents"));
  EXPECT_TRUE(posted().empty());
}

// `route_posts_to_test` is left out on purpose, so the post meets an engine that was never
// started. The file is reserved before the post is tried, so a failed post has to take the
// reservation back; the folder may stay.
TEST(ExportPath, BeforeTheEngineStartsTheFolderIsMadeAndThePostsErrorAnswered) {
  QS_IN_OWN_PROCESS();
  const std::string home = fresh_home();
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 5}});
  ASSERT_EQ(d.answers.count, 1);
  EXPECT_EQ(d.answers.err, json("Audio engine not started"));
  EXPECT_TRUE(fs::is_directory(home + "/Documents/Quenvar Synth"));
  EXPECT_TRUE(fs::is_empty(home + "/Documents/Quenvar Synth"));  // no file waits for a writer
}

// A fresh folder that goes with the test.
struct TestFolder {
  std::string dir = make_test_dir("qs-export");
  TestFolder() = default;
  // Copying is ruled out because the first copy to go would delete the folder under the other.
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  // Uses the form of `remove_all` that reports through an error code, since an exception leaving a
  // destructor would end the test program.
  ~TestFolder() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

json start_recording(float seconds) {
  return {{"cmd", "native_start_recording"}, {"args", {{"durationSec", seconds}}}};
}

// At 8 kHz and the fast pace a second of audio renders in a moment.
constexpr const char* kQuickDriver = "--output virtual --rate 8000 --pace fast";

// Bytes of a finished 16-bit stereo file of `seconds` at 8 kHz.
std::uintmax_t wav_bytes(int seconds) {
  // Four bytes for each stereo frame: one second gives 32,044 bytes and two give 64,044.
  return 44u + 8000u * 4u * static_cast<unsigned>(seconds);
}

// Waits until the writer has filled `path` and put the final sizes into its header.
bool finished(const std::string& path, std::uintmax_t bytes) {
  // The length alone could be right before the header is final, so the size field must agree as
  // well.
  return wait_until([&] {
    const std::string b = read_file(path);
    std::uintmax_t riff = 0;
    // Bytes 4 to 7 hold the size with the lowest byte first, so they are put together from 7 down.
    // For a file of 32,044 bytes the field must be 32,036, which is stored as 24 7D 00 00 in hex.
    // A file shorter than 8 bytes leaves `riff` at 0.
    for (int i = 7; i >= 4 && b.size() >= 8; --i)
      riff = riff << 8 | static_cast<unsigned char>(b[i]);
    return b.size() == bytes && riff == bytes - 8;
  });
}

TEST(ExportPathThroughTheDriver, AStopAndANewStartInTheSameSecondWriteTwoFiles) {
  // Declared before the driver and therefore destroyed after it: the driver's destructor waits for
  // the process to exit before the folder is removed.
  const TestFolder home;
  DriverProcess driver(home.dir, kQuickDriver);
  ASSERT_TRUE(driver.ask({{"cmd", "start_native_engine"}}).contains("ok"));
  // Both starts should fall in one second of the clock: begin just after one turns.
  const auto ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() %
           1000;
  };
  // Sleeps until about 5 ms past the next full second. At 700 ms into a second that is 305 ms,
  // which leaves nearly the whole next second for both starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1005 - ms()));

  const std::string first = driver.ask(start_recording(1)).value("ok", "");
  ASSERT_TRUE(finished(first, wav_bytes(1))) << first;
  ASSERT_EQ(driver.ask({{"cmd", "native_stop_recording"}}), json({{"ok", nullptr}}));
  // Twice as long as the first recording, so the sizes tell the two files apart.
  const std::string second = driver.ask(start_recording(2)).value("ok", "");
  // If the starts fell in different seconds, different names would prove nothing, so the test
  // fails here instead of passing by luck.
  ASSERT_EQ(second_of(first), second_of(second))
      << "too slow for one second: " << first << " and " << second;
  EXPECT_NE(first, second);
  ASSERT_TRUE(finished(second, wav_bytes(2))) << second;
  // Checked after the second capture is complete: writing into the first file again would have
  // changed its size.
  EXPECT_EQ(fs::file_size(first), wav_bytes(1)) << first;
}

// Anything already at the name a recording would get is left as it was, and the capture goes to
// a file of its own whose name is answered.
TEST(ExportPathThroughTheDriver, WhatIsAlreadyAtTheNameIsUntouchedAndTheCaptureGoesElsewhere) {
  // `plant` puts something at the name and `untouched` tells afterwards whether it is still as
  // planted. `outside` is a folder apart from Documents for the targets of links.
  struct Row {
    const char* what;
    std::function<void(const std::string& at, const std::string& outside)> plant;
    std::function<bool(const std::string& at, const std::string& outside)> untouched;
  };
  const Row rows[] = {
      {"a link to a file outside Documents",
       [](const std::string& at, const std::string& outside) {
         std::ofstream(outside + "/target", std::ios::trunc) << "precious";
         fs::create_symlink(outside + "/target", at);
       },
       [](const std::string& at, const std::string& outside) {
         return fs::is_symlink(at) && read_file(outside + "/target") == "precious";
       }},
      {"a link to a missing file outside Documents",
       [](const std::string& at, const std::string& outside) {
         fs::create_symlink(outside + "/missing", at);
       },
       [](const std::string& at, const std::string& outside) {
         return fs::is_symlink(at) && !fs::exists(fs::symlink_status(outside + "/missing"));
       }},
      {"a file",
       [](const std::string& at, const std::string&) {
         std::ofstream(at) << "an earlier recording";
       },
       [](const std::string& at, const std::string&) {
         return read_file(at) == "an earlier recording";
       }},
      {"an empty file", [](const std::string& at, const std::string&) { std::ofstream{at}; },
       [](const std::string& at, const std::string&) {
         return fs::is_regular_file(fs::symlink_status(at)) && fs::file_size(at) == 0;
       }},
      {"a folder", [](const std::string& at, const std::string&) { fs::create_directory(at); },
       [](const std::string& at, const std::string&) { return fs::is_directory(at); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const TestFolder test;
    const std::string home = test.dir + "/home";
    const fs::path folder = fs::path(home) / "Documents" / "Quenvar Synth";
    // Made in advance because the planted entries need it before the driver has reason to create
    // it.
    fs::create_directories(folder);
    DriverProcess driver(home, kQuickDriver);
    ASSERT_TRUE(driver.ask({{"cmd", "start_native_engine"}}).contains("ok"));
    // Every second the start can fall in has its plain name taken, each by its own thing.
    const auto name = [&](std::uint64_t s, const std::string& suffix) {
      return (folder / ("quenvar-synth-export-" + std::to_string(s) + suffix + ".wav")).string();
    };
    // Read only after the engine has started, so the time the start takes does not use up the
    // prepared seconds.
    const std::uint64_t now = export_path_clock_seconds();
    std::vector<std::string> outside;
    // Four seconds are covered, from `now` to `now + 3`, because the test cannot know in which of
    // them the command will read the clock. Each has its own outside folder, so damage to one
    // target is not hidden by another.
    for (std::uint64_t s = now; s <= now + 3; ++s) {
      outside.push_back(test.dir + "/outside-" + std::to_string(s - now));
      fs::create_directory(outside.back());
      row.plant(name(s, ""), outside.back());
    }

    const std::string path = driver.ask(start_recording(1)).value("ok", "");
    const std::uint64_t s = second_of(path);
    // Outside this range the name was not planted, and the suffix expected below would be wrong.
    ASSERT_TRUE(s >= now && s <= now + 3) << path;
    EXPECT_EQ(path, name(s, "-2"));
    EXPECT_TRUE(finished(path, wav_bytes(1))) << path;
    // Checked only after the capture is finished, when any write through a planted link would have
    // happened. `t - now` is the index of the outside folder made for that second.
    for (std::uint64_t t = now; t <= now + 3; ++t)
      EXPECT_TRUE(row.untouched(name(t, ""), outside[t - now])) << name(t, "");
  }
}

}  // namespace
