#include "audio/engine_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.h"

TEST(EngineLog, BeforeAnyOpenALineGoesToStandardErrorOnly) {
  const std::string dir = use_private_tmpdir();
  StderrCapture err;
  engine_log("early line");
  EXPECT_EQ(err.text(), "[native audio] early line\n");
  EXPECT_EQ(read_file(engine_log_path()), "");
}

TEST(EngineLog, OpeningTruncatesAndWritesTheFirstLineThenStampedLines) {
  const std::string dir = use_private_tmpdir();
  EXPECT_EQ(engine_log_path(), dir + "/quenvar-synth-engine.log");
  StderrCapture err;
  open_engine_log();
  engine_log("worker thread starting");
  open_engine_log();  // a second worker start empties the file again
  engine_log("second");
  const std::string file = read_file(engine_log_path());
  const std::string first = "engine log opened at " + engine_log_path() + " (pid " + std::to_string(getpid()) + ")";
  EXPECT_EQ(file.find("worker thread starting"), std::string::npos);
  ASSERT_EQ(file[0], '[');
  const auto close = file.find("] ");
  EXPECT_EQ(file.substr(close + 2, first.size() + 1), first + "\n");
  EXPECT_NE(file.find("] second\n"), std::string::npos);
  EXPECT_EQ(file[close - 4], '.');  // three decimals
  EXPECT_NE(err.text().find("[native audio] " + first + "\n[native audio] worker thread starting\n"), std::string::npos);
}

TEST(EngineLog, StampsHaveThreeDecimals) {
  EXPECT_EQ(engine_log_stamp(1700000000500000000LL), "[1700000000.500] ");
  EXPECT_EQ(engine_log_stamp(1000000LL), "[0.001] ");
  EXPECT_EQ(engine_log_stamp(-5), "[0.000] ");
}

TEST(EngineLog, ADeletedFileDoesNotStopTheLog) {
  use_private_tmpdir();
  StderrCapture err;
  open_engine_log();
  ::unlink(engine_log_path().c_str());
  engine_log("after delete");
  EXPECT_NE(err.text().find("[native audio] after delete\n"), std::string::npos);
}
