#include "audio/drums.h"

#include <fmt/format.h>

#include <cmath>

#include "audio/frames.h"
#include "audio/samples.h"

namespace {

constexpr const char* kDrumNames[4] = {"kick", "snare", "hat", "hatOpen"};
constexpr const char* kDrumFiles[4] = {"drum-kick", "drum-snare", "drum-hat-closed",
                                       "drum-hat-open"};

}  // namespace

Result<DrumSamples> load_drum_samples() {
  DrumSamples out;
  for (int i = 0; i < 4; ++i) {
    Result<std::vector<float>> r = decode_ogg_mono(sample_file_bytes(kDrumFiles[i]));
    if (!r) return Error{fmt::format("Failed to decode '{}': {}", kDrumNames[i], r.error())};
    out.buffers[i] = std::move(r).value();
  }
  return out;
}

DrumPool drum_voice_pool() noexcept {
  return DrumPool{};
}

int drum_sample_index(std::string_view name) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (name == kDrumNames[i]) return i;
  }
  return -1;
}

bool trigger_drum(DrumPool& pool, float pitch, float velocity, float delay_sec,
                  std::string_view name, std::uint64_t now, float sr,
                  std::uint64_t& last_kick_frame) noexcept {
  const int index = drum_sample_index(name);
  if (index < 0) return false;
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  std::size_t slot = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (!pool[i].active) {
      slot = i;
      break;
    }
  }
  float rate = std::exp2((pitch - 60.0f) / 12.0f);
  rate = rate < 0.25f ? 0.25f : (rate > 4.0f ? 4.0f : rate);
  pool[slot] = DrumVoice{start, 0.0f, rate, velocity, static_cast<std::uint8_t>(index), true};
  if (index == 0) last_kick_frame = start;
  return true;
}

float render_drums(DrumPool& pool, std::uint64_t frame, const DrumSamples& samples,
                   const DrumConfig& config, std::array<DrumBusFx, 3>& buses) noexcept {
  float kick = 0.0f, snare = 0.0f, hat = 0.0f;
  for (DrumVoice& v : pool) {
    if (!v.active || frame < v.start) continue;
    const std::vector<float>& s = samples.buffers[v.sample_index];
    const std::size_t len = s.size();
    if (len == 0 || v.position >= static_cast<float>(len - 1)) {
      v.active = false;
      continue;
    }
    const std::size_t i = static_cast<std::size_t>(v.position);
    const float t = v.position - static_cast<float>(i);
    const float y0 = i == 0 ? 0.0f : s[i - 1];
    const float y1 = s[i];
    const float y2 = s[i + 1];
    const float y3 = i + 2 >= len ? 0.0f : s[i + 2];
    const float c1 = 0.5f * (y2 - y0);
    const float c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
    const float val = (((c3 * t + c2) * t + c1) * t + y1) * v.velocity;
    if (v.sample_index >= 2)
      hat += val * config.hat_gain;
    else if (v.sample_index == 1)
      snare += val * config.snare_gain;
    else
      kick += val * config.kick_gain;
    v.position = v.position + v.rate;
  }
  const float k = drum_bus_process(buses[0], kick);
  const float s = drum_bus_process(buses[1], snare);
  const float h = drum_bus_process(buses[2], hat);
  return h + (s + k);
}

float drum_bus_process(DrumBusFx& bus, float x) noexcept {
  float y = biquad_process(bus.hp, x);
  y = biquad_process(bus.lp, y);
  y = biquad_process(bus.peak, y);
  if (bus.dist_wet > 0.0f && bus.dist_amount > 0.0f) {
    const float a = bus.dist_amount;
    const float k = 2.0f * a / (1.0f - a);
    const float d = (k + 1.0f) * y / (k * std::fabs(y) + 1.0f);
    y = d * bus.dist_wet + (1.0f - bus.dist_wet) * y;
  }
  return y;
}

void drum_bus_set(DrumBusFx& bus, const DrumBusSettings& s, float sr) noexcept {
  biquad_set_highpass(bus.hp, s.hp_freq, sr);
  biquad_set_lowpass(bus.lp, s.lp_freq, sr);
  biquad_set_peaking(bus.peak, s.peak_freq, s.peak_gain_db, sr);
  bus.dist_amount = s.dist_amount > 0.0f ? (s.dist_amount < 0.99f ? s.dist_amount : 0.99f) : 0.0f;
  bus.dist_wet = s.dist_wet > 0.0f ? (s.dist_wet < 1.0f ? s.dist_wet : 1.0f) : 0.0f;
}

DrumBusFx drum_bus_identity() noexcept {
  return DrumBusFx{};
}

void drum_bus_clear_state(DrumBusFx& bus) noexcept {
  biquad_clear_state(bus.hp);
  biquad_clear_state(bus.lp);
  biquad_clear_state(bus.peak);
}
