/*
 * Checks the engine's counters: how they are updated, how a snapshot derives the average from
 * them, and how a snapshot is written as JSON text. Tests use a local record where they can; the
 * callback test needs the process's own.
 */
#include "audio/stats.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/own_process.h"

// Each counter prints as one digit here, so the length is fixed and an added field changes it. The
// last 32 characters are the flag with its closing brace.
TEST(EngineStats, WithEveryCounterZeroTheTextIs479BytesEndingWithTheExclusiveFlag) {
  const std::string text = serialize_engine_stats(EngineStatsSnapshot{});
  EXPECT_EQ(text.size(), 479u);
  EXPECT_EQ(text.rfind("\"wasapi_exclusive_active\":false}"), text.size() - 32);
  EXPECT_EQ(text.substr(0, 24), "{\"bass_notes_received\":0");
}

// Reads the process's record as a fresh process has it.
TEST(EngineStats, CallbacksGiveCountTruncatedAverageAndMaximum) {
  QS_IN_OWN_PROCESS();
  for (std::uint64_t ns : {1000u, 2000u, 4000u}) stats_record_callback(ns, 480);
  const EngineStatsSnapshot s = engine_stats_snapshot(engine_stats());
  EXPECT_EQ(s.callback_count, 3u);
  // 7000 ns over 3 callbacks is 2333.33, cut to 2333.
  EXPECT_EQ(s.callback_avg_ns, 2333u);
  EXPECT_EQ(s.callback_max_ns, 4000u);
  EXPECT_EQ(s.samples_rendered, 1440u);
  EXPECT_EQ(s.frames_drained, 0u);
}

TEST(EngineStats, NoCallbackYetGivesAverageZero) {
  const EngineStats fresh;
  EXPECT_EQ(engine_stats_snapshot(fresh).callback_avg_ns, 0u);
}

TEST(EngineStats, IncrementsFromSeveralThreadsLoseNothing) {
  EngineStats stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &stats] {
      for (int i = 0; i < 10000; ++i) {
        stats_add(stats.channel_full_drops, 1);
        stats_raise_max(stats.callback_max_ns, static_cast<std::uint64_t>(t * 10000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  const EngineStatsSnapshot s = engine_stats_snapshot(stats);
  EXPECT_EQ(s.channel_full_drops, 40000u);
  // The highest value offered is 3 * 10000 + 9999. Smaller values from the other threads must not
  // overwrite it.
  EXPECT_EQ(s.callback_max_ns, 39999u);
}
