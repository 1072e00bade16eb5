#include "lib/export_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge_test_util.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A fresh home without XDG user folders, so Documents is $HOME/Documents. Must run before
// the process first asks for the Documents folder (the answer is cached).
std::string fresh_home() {
  const std::string home = make_test_dir("qs-home");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  return home;
}

TEST(ExportPath, DurationsAreClampedIntoOneToSixHundredSecondsAndPostedWithThePath) {
  const std::string home = fresh_home();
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
  for (const Case& c : cases) {
    posted().clear();
    const std::uint64_t before = export_path_clock_seconds();
    testing::internal::CaptureStderr();
    Dispatched d = dispatch("native_start_recording", json{{"durationSec", c.sent}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice);
    const std::uint64_t after = export_path_clock_seconds();
    ASSERT_EQ(d.answers.count, 1);
    ASSERT_TRUE(d.answers.ok) << d.answers.err_text();
    const std::string path = json::parse(d.answers.ok_text).get<std::string>();
    ASSERT_EQ(posted().size(), 1u);
    EXPECT_EQ(posted()[0].kind, MessageKind::StartRecording);
    EXPECT_EQ(posted()[0].count, 1);
    EXPECT_EQ(posted()[0].v[0], c.posted);
    EXPECT_EQ(posted()[0].text, path);
    // The name carries the whole seconds of the clock at the call.
    bool named = false;
    for (std::uint64_t s = before; s <= after; ++s) {
      named |= path ==
               home + "/Documents/Quenvar Synth/quenvar-synth-export-" + std::to_string(s) + ".wav";
    }
    EXPECT_TRUE(named) << path;
    EXPECT_FALSE(fs::exists(path));  // the worker writes the file later
  }
}

TEST(ExportPath, AMissingFolderIsCreatedWithItsParentsAndAnExistingOneReused) {
  const std::string home = fresh_home();
  route_posts_to_test();
  ASSERT_FALSE(fs::exists(home + "/Documents"));
  Result<std::string> first = export_path_prepare(1700000000);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), home + "/Documents/Quenvar Synth/quenvar-synth-export-1700000000.wav");
  EXPECT_TRUE(fs::is_directory(home + "/Documents/Quenvar Synth"));

  std::ofstream(home + "/Documents/Quenvar Synth/keep.wav") << "x";
  Result<std::string> again = export_path_prepare(0);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value(), home + "/Documents/Quenvar Synth/quenvar-synth-export-0.wav");
  EXPECT_TRUE(fs::exists(home + "/Documents/Quenvar Synth/keep.wav"));
}

TEST(ExportPath, AFileInThePlaceOfTheFolderFailsTheCommandAndNothingIsPosted) {
  const std::string home = fresh_home();
  fs::create_directories(home + "/Documents");
  std::ofstream(home + "/Documents/Quenvar Synth") << "not a folder";
  route_posts_to_test();
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 5}});
  ASSERT_EQ(d.answers.count, 1);
  ASSERT_FALSE(d.answers.ok);
  EXPECT_EQ(d.answers.err_text().rfind("Could not create export dir: ", 0), 0u)
      << d.answers.err_text();
  EXPECT_GT(d.answers.err_text().size(), std::string("Could not create export dir: ").size());
  EXPECT_TRUE(posted().empty());
}

TEST(ExportPath, WithoutADocumentsFolderTheCommandFails) {
  const std::string home = fresh_home();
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
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 1e39}});
  EXPECT_EQ(d.answers.err, json("duration_sec must be finite (got inf)"));
  EXPECT_FALSE(fs::exists(home + "/Documents"));
  EXPECT_TRUE(posted().empty());
}

TEST(ExportPath, BeforeTheEngineStartsTheFolderIsMadeAndThePostsErrorAnswered) {
  const std::string home = fresh_home();
  Dispatched d = dispatch("native_start_recording", json{{"durationSec", 5}});
  ASSERT_EQ(d.answers.count, 1);
  EXPECT_EQ(d.answers.err, json("Audio engine not started"));
  EXPECT_TRUE(fs::is_directory(home + "/Documents/Quenvar Synth"));
}

}  // namespace
