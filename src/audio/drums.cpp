/*
 * Plays drum samples through a fixed pool of voices and mixes them over three effect buses: kick,
 * snare and hat. A trigger fills a pool slot with a start frame, and each rendered span adds the
 * sounding voices to their bus inputs, filters and drives the buses, and writes one mono sum.
 * Voice positions and filter states carry over from span to span, so spans have to be rendered in
 * frame order. Voices and buses are worked on four lanes at a time, with a scalar path for reads
 * near a sample's edges.
 */
#include "audio/drums.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "audio/frames.h"
#include "audio/samples.h"
#include "audio/voice.h"

namespace {

// The order is the sample index used throughout: it must match kDrumFiles, trigger_drum takes 0
// for the kick, and render_drums_span sends 2 and 3 to the hat bus.
constexpr const char* kDrumNames[4] = {"kick", "snare", "hat", "hatOpen"};
constexpr const char* kDrumFiles[4] = {"drum-kick", "drum-snare", "drum-hat-closed",
                                       "drum-hat-open"};

}  // namespace

Result<DrumSamples> load_drum_samples(SampleLookup lookup) {
  DrumSamples out;
  for (int i = 0; i < 4; ++i) {
    // The first sample that fails to decode ends the load, so a caller gets all four buffers or an
    // error.
    Result<std::vector<float>> r = decode_ogg_mono(lookup(kDrumFiles[i]));
    if (!r) return Error{fmt::format("Failed to decode '{}': {}", kDrumNames[i], r.error())};
    out.buffers[i] = std::move(r).value();
  }
  return out;
}

DrumPool drum_voice_pool() noexcept {
  return DrumPool{};
}

// The match is exact, case included: "hatOpen" gives 3, and an unknown name gives -1.
int drum_sample_index(std::string_view name) noexcept {
  for (int i = 0; i < 4; ++i) {
    if (name == kDrumNames[i]) return i;
  }
  return -1;
}

// Claims a voice for a hit that starts delay_sec after `now`. An unknown name returns false before
// the pool or last_kick_frame is touched.
bool trigger_drum(DrumPool& pool, float pitch, float velocity, float delay_sec,
                  std::string_view name, std::uint64_t now, float sr,
                  std::uint64_t& last_kick_frame) noexcept {
  const int index = drum_sample_index(name);
  if (index < 0) return false;
  const std::uint64_t start = now + secs_to_frames(delay_sec, sr);
  // The first idle slot wins. With none idle, slot stays 0 and the new hit replaces that voice,
  // even one still waiting to start.
  std::size_t slot = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (!pool[i].active) {
      slot = i;
      break;
    }
  }
  // Pitch 60 plays at recorded speed and 72 at twice that. The limits 0.25 and 4 are reached at
  // pitches 36 and 84.
  float rate = std::exp2((pitch - 60.0f) / 12.0f);
  rate = rate < 0.25f ? 0.25f : (rate > 4.0f ? 4.0f : rate);
  pool[slot] = DrumVoice{start, 0.0f, rate, velocity, static_cast<std::uint8_t>(index), true};
  // Holds the kick's start, which lies in the future when the hit is delayed.
  if (index == 0) last_kick_frame = start;
  return true;
}

namespace {

typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));

// Picks bits, not values, so each lane of m must be all ones or all zeros, as vector comparisons
// produce.
[[gnu::always_inline]] inline Lanes lanes_select(LaneMask m, Lanes a, Lanes b) noexcept {
  return reinterpret_cast<Lanes>((m & reinterpret_cast<LaneMask>(a)) |
                                 (~m & reinterpret_cast<LaneMask>(b)));
}

// True only if all 128 bits are set, that is, if each lane compared true.
[[gnu::always_inline]] inline bool lanes_all(LaneMask m) noexcept {
  std::uint64_t lo, hi;
  std::memcpy(&lo, &m, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&m) + sizeof lo, sizeof hi);
  return (lo & hi) == ~std::uint64_t{0};
}

// The cubic read of one frame: y0..y3 around the index, t the fraction.
template <class T>
[[gnu::always_inline]] inline T drum_interpolate(T y0, T y1, T y2, T y3, T t,
                                                 float velocity) noexcept {
  // A Catmull-Rom curve: t = 0 gives y1 and t = 1 gives y2, so neighbouring segments join without
  // a step.
  const T c1 = 0.5f * (y2 - y0);
  const T c2 = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
  const T c3 = 1.5f * (y1 - y2) + 0.5f * (y3 - y0);
  return (((c3 * t + c2) * t + c1) * t + y1) * velocity;
}

// Adds one voice's frames first .. n - 1 (frame 0 is `now`) to its bus input `in`, in the
// voices' order since the caller goes through the pool in order; stops the voice at its end.
// Four frames whose reads lie inside the sample go at once, lane k being frame j + k; the
// positions still advance one addition at a time.
void drum_voice_span(DrumVoice& v, const std::vector<float>& s, float gain, std::size_t first,
                     std::size_t n, float* in) noexcept {
  const std::size_t len = s.size();
  if (len == 0) {
    v.active = false;
    return;
  }
  // Interpolation needs d[i + 1], so a voice ends on reaching the last sample instead of reading
  // past it.
  const float end = static_cast<float>(len - 1);
  const float* d = s.data();
  const float velocity = v.velocity;
  const float rate = v.rate;
  float position = v.position;
  // Four-frame reads need 32-bit indices with i - 1 .. i + 2 inside the buffer.
  const bool lanes_ok = len <= 0x7fffffffu;
  // Lane reads need 0 < i < len - 2. With 100 samples, indices 1 to 97 qualify, 97 reading up to
  // d[99]; 0 and 98 go through the scalar path.
  const std::int32_t last_start = static_cast<std::int32_t>(len) - 2;
  std::size_t j = first;
  while (j < n) {
    if (lanes_ok && j + 4 <= n) {
      float p[4];
      // Repeated addition rounds just as the scalar path does; p[0] + 3 * rate could differ in the
      // last bit and make the sound depend on how spans are cut.
      p[0] = position;
      p[1] = p[0] + rate;
      p[2] = p[1] + rate;
      p[3] = p[2] + rate;
      const Lanes pos = {p[0], p[1], p[2], p[3]};
      // Truncation in 32 bits equals the 64-bit one for 0 <= pos < 2^31; lanes at or past the
      // end (or NaN) are converted as 0 and fail the index test.
      const LaneMask before_end = pos < end;
      const LaneMask at = __builtin_convertvector(lanes_select(before_end, pos, Lanes{}), LaneMask);
      const LaneMask inside = (at > 0) & (at < last_start);
      if (lanes_all(inside)) {
        Lanes r[4];
        // Each r[k] holds the four neighbours of lane k's frame. The shuffles below transpose
        // them, so that y0 to y3 each hold one neighbour for all four frames.
        for (int k = 0; k < 4; ++k) std::memcpy(&r[k], d + at[k] - 1, sizeof r[k]);
        const Lanes lo01 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const Lanes hi01 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const Lanes lo23 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const Lanes hi23 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        const Lanes y0 = __builtin_shufflevector(lo01, lo23, 0, 1, 4, 5);
        const Lanes y1 = __builtin_shufflevector(lo01, lo23, 2, 3, 6, 7);
        const Lanes y2 = __builtin_shufflevector(hi01, hi23, 0, 1, 4, 5);
        const Lanes y3 = __builtin_shufflevector(hi01, hi23, 2, 3, 6, 7);
        const Lanes t = pos - __builtin_convertvector(at, Lanes);
        const Lanes val = drum_interpolate(y0, y1, y2, y3, t, velocity);
        // Copied through memcpy because in + j need not be aligned to 16 bytes.
        Lanes acc;
        std::memcpy(&acc, in + j, sizeof acc);
        acc += val * gain;
        std::memcpy(in + j, &acc, sizeof acc);
        position = p[3] + rate;
        j += 4;
        continue;
      }
    }
    // Reached for one frame at a time when four do not fit; the loop then tries the lanes again. A
    // hit at rate 0.25 takes four scalar frames, at positions 0 to 0.75, before index 1 lets the
    // lanes in.
    if (position >= end) {
      v.active = false;
      break;
    }
    const std::size_t i = static_cast<std::size_t>(position);
    const float t = position - static_cast<float>(i);
    // Neighbours outside the sample count as silence.
    const float y0 = i == 0 ? 0.0f : d[i - 1];
    const float y3 = i + 2 >= len ? 0.0f : d[i + 2];
    in[j] += drum_interpolate(y0, d[i], d[i + 1], y3, t, velocity) * gain;
    position = position + rate;
    ++j;
  }
  // The next span resumes from here.
  v.position = position;
}

// One biquad section of each bus side by side: lane b is bus b, lane 3 stays silent.
struct BiquadLanes {
  Lanes b0, b1, b2, a1, a2, z1, z2;
};

// Gathers the section chosen by the member pointer from the three buses. Lane 3 keeps zero
// coefficients and state from q{}, so it outputs zero.
BiquadLanes biquad_lanes(const std::array<DrumBusFx, 3>& buses,
                         Biquad DrumBusFx::*section) noexcept {
  BiquadLanes q{};
  for (std::size_t b = 0; b < 3; ++b) {
    const Biquad& x = buses[b].*section;
    q.b0[b] = x.b0;
    q.b1[b] = x.b1;
    q.b2[b] = x.b2;
    q.a1[b] = x.a1;
    q.a2[b] = x.a2;
    q.z1[b] = x.z1;
    q.z2[b] = x.z2;
  }
  return q;
}

// Only z1 and z2 go back, since processing leaves the coefficients unchanged.
void biquad_lanes_store(const BiquadLanes& q, std::array<DrumBusFx, 3>& buses,
                        Biquad DrumBusFx::*section) noexcept {
  for (std::size_t b = 0; b < 3; ++b) {
    (buses[b].*section).z1 = q.z1[b];
    (buses[b].*section).z2 = q.z2[b];
  }
}

// biquad_process on every lane.
[[gnu::always_inline]] inline Lanes biquad_lanes_process(BiquadLanes& q, Lanes x) noexcept {
  // The order matters: y needs the old z1, and the new z1 needs the old z2.
  const Lanes y = q.b0 * x + q.z1;
  q.z1 = q.b1 * x + q.z2 - q.a1 * y;
  q.z2 = q.b2 * x - q.a2 * y;
  return y;
}

// The three buses over a span from their inputs `in`, summed into `out` as h + (s + k).
template <bool kDrive>
void drum_buses_span(std::array<DrumBusFx, 3>& buses, std::size_t n, const float (*in)[kMaxSpan],
                     float* out) noexcept {
  BiquadLanes hp = biquad_lanes(buses, &DrumBusFx::hp);
  BiquadLanes lp = biquad_lanes(buses, &DrumBusFx::lp);
  BiquadLanes peak = biquad_lanes(buses, &DrumBusFx::peak);
  // The drive of drum_bus_process with its per-frame constants taken out of the loop.
  LaneMask on{};
  Lanes k{}, wet{};
  for (std::size_t b = 0; b < 3; ++b) {
    if (buses[b].dist_wet > 0.0f && buses[b].dist_amount > 0.0f) {
      const float a = buses[b].dist_amount;
      // -1 sets all bits of the lane, as lanes_select requires.
      on[b] = -1;
      // Needs a below 1, which drum_bus_set ensures with its 0.99 limit; k is then at most about
      // 198.
      k[b] = 2.0f * a / (1.0f - a);
      wet[b] = buses[b].dist_wet;
    }
  }
  const Lanes k1 = k + 1.0f;
  const Lanes dry = 1.0f - wet;
  for (std::size_t j = 0; j < n; ++j) {
    Lanes y = {in[0][j], in[1][j], in[2][j], 0.0f};
    y = biquad_lanes_process(hp, y);
    y = biquad_lanes_process(lp, y);
    y = biquad_lanes_process(peak, y);
    if constexpr (kDrive) {
      // Clearing the sign bit gives the absolute value.
      const Lanes mag = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(y) & 0x7fffffff);
      const Lanes d = k1 * y / (k * mag + 1.0f);
      // Lanes without drive keep the filtered y untouched.
      y = lanes_select(on, d * wet + dry * y, y);
    }
    out[j] = y[2] + (y[1] + y[0]);
  }
  biquad_lanes_store(hp, buses, &DrumBusFx::hp);
  biquad_lanes_store(lp, buses, &DrumBusFx::lp);
  biquad_lanes_store(peak, buses, &DrumBusFx::peak);
}

}  // namespace

// Overwrites out with n frames from `now` on. n must not exceed kMaxSpan, the size of the bus
// inputs. The buses run even with no voice sounding, so filter tails ring out.
void render_drums_span(DrumPool& pool, std::uint64_t now, std::size_t n, const DrumSamples& samples,
                       const DrumConfig& config, std::array<DrumBusFx, 3>& buses,
                       float* out) noexcept {
  float in[3][kMaxSpan];  // kick, snare, hat
  for (float* bus : in) std::memset(bus, 0, n * sizeof(float));
  for (DrumVoice& v : pool) {
    if (!v.active) continue;
    // The voice stays active and keeps its slot until a later span reaches its start.
    if (v.start >= now + n) continue;  // not sounding yet
    // With now = 1000 and start = 1010, the voice enters at frame 10 of the span.
    const std::size_t first = v.start <= now ? 0 : static_cast<std::size_t>(v.start - now);
    const std::size_t lane = v.sample_index >= 2 ? 2 : v.sample_index;
    // The gain is applied ahead of the bus, so it also changes how hard the drive is hit.
    const float gain =
        lane == 2 ? config.hat_gain : (lane == 1 ? config.snare_gain : config.kick_gain);
    drum_voice_span(v, samples.buffers[v.sample_index], gain, first, n, in[lane]);
  }
  // One driven bus is enough to choose the drive version; the mask there leaves the others alone.
  bool drive = false;
  for (const DrumBusFx& b : buses) drive = drive || (b.dist_wet > 0.0f && b.dist_amount > 0.0f);
  if (drive)
    drum_buses_span<true>(buses, n, in, out);
  else
    drum_buses_span<false>(buses, n, in, out);
}

// A span of one frame, so it shares the voice and bus code and advances the same state.
float render_drums(DrumPool& pool, std::uint64_t frame, const DrumSamples& samples,
                   const DrumConfig& config, std::array<DrumBusFx, 3>& buses) noexcept {
  float out;
  render_drums_span(pool, frame, 1, samples, config, buses, &out);
  return out;
}

float drum_bus_process(DrumBusFx& bus, float x) noexcept {
  float y = biquad_process(bus.hp, x);
  y = biquad_process(bus.lp, y);
  y = biquad_process(bus.peak, y);
  if (bus.dist_wet > 0.0f && bus.dist_amount > 0.0f) {
    const float a = bus.dist_amount;
    // With a = 0.5, k is 2: an input of 0.5 becomes 0.75, while 1 stays 1. drum_buses_span
    // computes the same curve in lanes, so the two must change together.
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
  // The comparisons are written so that NaN ends up as 0, which turns the drive off.
  bus.dist_amount = s.dist_amount > 0.0f ? (s.dist_amount < 0.99f ? s.dist_amount : 0.99f) : 0.0f;
  bus.dist_wet = s.dist_wet > 0.0f ? (s.dist_wet < 1.0f ? s.dist_wet : 1.0f) : 0.0f;
}

DrumBusFx drum_bus_identity() noexcept {
  return DrumBusFx{};
}

// Clears the filter memory only; coefficients and drive settings stay.
void drum_bus_clear_state(DrumBusFx& bus) noexcept {
  biquad_clear_state(bus.hp);
  biquad_clear_state(bus.lp);
  biquad_clear_state(bus.peak);
}

// Counts the frames of the span on which the whole pool sounds, by intersecting the voices'
// sounding ranges. Call it before rendering the span, because each position must still be the one
// for `now`.
std::size_t drum_pool_full_frames(const DrumPool& pool, const DrumSamples& samples,
                                  std::uint64_t now, std::size_t n) noexcept {
  std::uint64_t from = now, to = now + n;
  for (const DrumVoice& v : pool) {
    if (!v.active) return 0;
    const std::size_t len = samples.buffers[v.sample_index].size();
    // The empty check comes first because len - 1 would wrap around.
    if (len == 0 || !(v.position < static_cast<float>(len - 1))) return 0;
    // A voice sounds while its position, advancing by `rate` a frame, is short of len - 1.
    const std::uint64_t first = v.start > now ? v.start : now;
    // With 101 samples, position 40 and rate 2, 30 frames are left: the last reads at 98, and 100
    // ends the voice.
    const double left = (static_cast<double>(len - 1) - v.position) / v.rate;
    const std::uint64_t end = first + static_cast<std::uint64_t>(std::ceil(left));
    from = first > from ? first : from;
    to = end < to ? end : to;
  }
  // In a span from 1000 to 1064, one voice starting at 1010 and another ending at 1050 leave 40
  // frames. Ranges that do not overlap give 0.
  return to > from ? static_cast<std::size_t>(to - from) : 0;
}
