// Engine statistics: updates from any engine thread, snapshot and JSON text for the page.
#include "audio/stats.h"

// The static is built on the first call, which the language makes safe when several threads arrive
// together. Callers share the reference and need no lock, as each member is atomic.
EngineStats& engine_stats() noexcept {
  static EngineStats stats;
  return stats;
}

void stats_raise_max(std::atomic<std::uint64_t>& field, std::uint64_t v) noexcept {
  std::uint64_t cur = field.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the test runs again on the newer value. With the field at 5
  // and v at 8, another thread storing 9 first makes the exchange fail, and the loop ends with 9
  // kept. The weak form may also fail without cause, which just costs another turn.
  while (v > cur && !field.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Four separate updates, not one transaction: a snapshot taken in between can show the new count
// with the old total.
void stats_record_callback(std::uint64_t elapsed_ns, std::uint64_t frames) noexcept {
  EngineStats& s = engine_stats();
  stats_add(s.callback_count, 1);
  stats_add(s.callback_total_ns, elapsed_ns);
  stats_raise_max(s.callback_max_ns, elapsed_ns);
  stats_add(s.samples_rendered, frames);
}

EngineStatsSnapshot engine_stats_snapshot(const EngineStats& st) noexcept {
  auto get = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  EngineStatsSnapshot s;
  s.callback_count = get(st.callback_count);
  const std::uint64_t total = get(st.callback_total_ns);
  // The zero test avoids dividing by zero before the first callback. The division drops the
  // fraction: 1000 ns over 3 callbacks gives 333.
  s.callback_avg_ns = s.callback_count == 0 ? 0 : total / s.callback_count;
  s.bass_notes_received = get(st.bass_notes_received);
  s.drum_hits_received = get(st.drum_hits_received);
  s.pad_notes_received = get(st.pad_notes_received);
  s.lead_notes_received = get(st.lead_notes_received);
  s.pad_config_updates = get(st.pad_config_updates);
  s.bass_active_voices = get(st.bass_active_voices);
  s.drum_active_voices = get(st.drum_active_voices);
  s.pad_active_voices = get(st.pad_active_voices);
  s.lead_active_voices = get(st.lead_active_voices);
  s.callback_max_ns = get(st.callback_max_ns);
  s.samples_rendered = get(st.samples_rendered);
  s.stream_errors = get(st.stream_errors);
  s.render_frame = get(st.render_frame);
  s.underrun_events = get(st.underrun_events);
  s.underrun_frames = get(st.underrun_frames);
  s.ring_fill_frames = get(st.ring_fill_frames);
  s.frames_drained = get(st.frames_drained);
  s.device_rebuilds = get(st.device_rebuilds);
  s.channel_full_drops = get(st.channel_full_drops);
  s.wasapi_exclusive_active = st.wasapi_exclusive_active.load(std::memory_order_relaxed);
  return s;
}

static void serialize_wasapi_exclusive_active(std::string& out, bool v) {
  out += "\"wasapi_exclusive_active\":";
  out += v ? "true" : "false";
}

std::string serialize_engine_stats(const EngineStatsSnapshot& s) {
  std::string out;
  out.reserve(128);
  out += '{';
  // Writes the key unescaped, so it must need no JSON escaping, and ends each pair with a comma,
  // so another member has to follow.
  auto field = [&out](const char* key, std::uint64_t v) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(v);
    out += ',';
  };
  field("bass_notes_received", s.bass_notes_received);
  field("drum_hits_received", s.drum_hits_received);
  field("pad_notes_received", s.pad_notes_received);
  field("lead_notes_received", s.lead_notes_received);
  field("pad_config_updates", s.pad_config_updates);
  field("bass_active_voices", s.bass_active_voices);
  field("drum_active_voices", s.drum_active_voices);
  field("pad_active_voices", s.pad_active_voices);
  field("lead_active_voices", s.lead_active_voices);
  field("callback_count", s.callback_count);
  field("callback_avg_ns", s.callback_avg_ns);
  field("callback_max_ns", s.callback_max_ns);
  field("samples_rendered", s.samples_rendered);
  field("stream_errors", s.stream_errors);
  field("render_frame", s.render_frame);
  field("underrun_events", s.underrun_events);
  field("underrun_frames", s.underrun_frames);
  field("ring_fill_frames", s.ring_fill_frames);
  field("frames_drained", s.frames_drained);
  field("device_rebuilds", s.device_rebuilds);
  field("channel_full_drops", s.channel_full_drops);
  // Has to stay last: it adds no comma after its value, which keeps the closing brace valid JSON.
  serialize_wasapi_exclusive_active(out, s.wasapi_exclusive_active);
  out += '}';
  return out;
}
