// Process-wide engine statistics: separate relaxed atomics written by the worker, the output
// threads and the posting thread without locks; read field by field by `native_engine_stats`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct EngineStats {
  std::atomic<std::uint64_t> bass_notes_received{0};
  std::atomic<std::uint64_t> drum_hits_received{0};
  std::atomic<std::uint64_t> pad_notes_received{0};
  std::atomic<std::uint64_t> lead_notes_received{0};
  std::atomic<std::uint64_t> pad_config_updates{0};
  std::atomic<std::uint64_t> bass_active_voices{0};
  std::atomic<std::uint64_t> drum_active_voices{0};
  std::atomic<std::uint64_t> pad_active_voices{0};
  std::atomic<std::uint64_t> lead_active_voices{0};
  std::atomic<std::uint64_t> callback_count{0};
  std::atomic<std::uint64_t> callback_total_ns{0};
  std::atomic<std::uint64_t> callback_max_ns{0};
  std::atomic<std::uint64_t> samples_rendered{0};
  std::atomic<std::uint64_t> stream_errors{0};
  std::atomic<std::uint64_t> render_frame{0};
  std::atomic<std::uint64_t> underrun_events{0};
  std::atomic<std::uint64_t> underrun_frames{0};
  std::atomic<std::uint64_t> ring_fill_frames{0};
  std::atomic<std::uint64_t> frames_drained{0};
  std::atomic<std::uint64_t> device_rebuilds{0};
  std::atomic<std::uint64_t> channel_full_drops{0};
  std::atomic<bool> wasapi_exclusive_active{false};
};

struct EngineStatsSnapshot {
  std::uint64_t bass_notes_received = 0;
  std::uint64_t drum_hits_received = 0;
  std::uint64_t pad_notes_received = 0;
  std::uint64_t lead_notes_received = 0;
  std::uint64_t pad_config_updates = 0;
  std::uint64_t bass_active_voices = 0;
  std::uint64_t drum_active_voices = 0;
  std::uint64_t pad_active_voices = 0;
  std::uint64_t lead_active_voices = 0;
  std::uint64_t callback_count = 0;
  std::uint64_t callback_avg_ns = 0;
  std::uint64_t callback_max_ns = 0;
  std::uint64_t samples_rendered = 0;
  std::uint64_t stream_errors = 0;
  std::uint64_t render_frame = 0;
  std::uint64_t underrun_events = 0;
  std::uint64_t underrun_frames = 0;
  std::uint64_t ring_fill_frames = 0;
  std::uint64_t frames_drained = 0;
  std::uint64_t device_rebuilds = 0;
  std::uint64_t channel_full_drops = 0;
  bool wasapi_exclusive_active = false;
};

// The one record of the process, zero from process start and never reset.
EngineStats& engine_stats() noexcept;

inline void stats_add(std::atomic<std::uint64_t>& field, std::uint64_t n) noexcept {
  field.fetch_add(n, std::memory_order_relaxed);
}
inline void stats_store(std::atomic<std::uint64_t>& field, std::uint64_t v) noexcept {
  field.store(v, std::memory_order_relaxed);
}
// Raises `field` to `v` when it is smaller; an equal value is not written.
void stats_raise_max(std::atomic<std::uint64_t>& field, std::uint64_t v) noexcept;
// One device callback or period: count, total, maximum and frames handed to the device.
void stats_record_callback(std::uint64_t elapsed_ns, std::uint64_t frames) noexcept;

EngineStatsSnapshot engine_stats_snapshot(const EngineStats& stats) noexcept;
// Compact JSON object, keys in field order; 479 bytes when every counter is 0.
std::string serialize_engine_stats(const EngineStatsSnapshot& s);
