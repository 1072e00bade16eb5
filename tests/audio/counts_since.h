// The process-wide statistics as they moved since a mark. The record is never reset, and an
// earlier test of the same program may have counted already: a test that counts reads the
// difference.
#pragma once

#include <cstdint>

#include "audio/stats.h"

class CountsSince {
 public:
  CountsSince() : start_(engine_stats_snapshot(engine_stats())) {}
  // A counter now less its value at the mark.
  std::uint64_t operator()(std::uint64_t EngineStatsSnapshot::*counter) const {
    return engine_stats_snapshot(engine_stats()).*counter - start_.*counter;
  }

 private:
  EngineStatsSnapshot start_;
};
