// Exclusive-mode output. Opening refuses with a text at the first step the device declines, and
// the caller then plays in shared mode. The render thread shares with the worker only the
// ring, the stop flag and the statistics; in the steady state it allocates nothing.
#include "audio/wasapi_exclusive.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/platform.h"
#include "audio/stats.h"
#include "sys/audio_output.h"
#include "sys/thread_name.h"

namespace {

// Agrees on a format and a buffer period with the default endpoint, starts its client, and hands
// it with the ring's consumer end to a thread. That thread repeats one pass: pop stereo float
// frames from the ring, pad a shortage with silence, convert to 16 bits if the device took no
// float, copy into the device buffer, wait for the device's event. The steps of opening depend on
// each other, since the period needs the accepted format and the event must be set before the
// client starts. Closing sets the shared stop flag and joins the thread.
constexpr std::uint32_t kScratchFrames = 4096;
constexpr std::uint32_t kEventWaitMs = 100;
constexpr std::uint64_t kHnsPerSecond = 10000000;
// Longer periods are no device's; the bound keeps the frame arithmetic within 64 bits.
constexpr std::int64_t kLongestPeriod = 1000000000;

// Drivers that process the signal in the shared path only; exclusive mode would silently skip
// their effects (room correction, virtual surround), so such devices stay in shared mode.
constexpr const char* kVendorApoFragments[] = {
    "thx spatial",     "thx audio",       "nahimic",       "sonic studio",    "sonic radar",
    "realtek audio console", "dolby atmos", "dolby access", "dts:x",          "dts headphone",
    "dts sound",       "waves maxxaudio", "creative super x-fi", "smart audio",
};

// One line to standard error without allocating: the render thread ends right after it.
void report_render_failure(const char* operation, const char* error) noexcept {
  char line[512];
  const auto r = fmt::format_to_n(line, sizeof line - 1, "[native audio] WASAPI {} failed: {}",
                                  operation, error);
  // The reported size is that of the untruncated text, so it is cut to what the array holds: a
  // text of 600 bytes gives n = 511, and the line break takes the last byte.
  std::size_t n = std::min(r.size, sizeof line - 1);
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) noexcept {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

}  // namespace

std::uint32_t exclusive_format_rate(float sample_rate) noexcept {
  if (!(sample_rate > 0.0f)) return 0;  // also NaN
  if (sample_rate >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(sample_rate);
}

bool is_vendor_apo_name(std::string_view friendly_name) {
  const std::string lower = core_audio_lowercase(friendly_name);
  for (const char* fragment : kVendorApoFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Rounds the wanted period down to whole 128-byte blocks, and up by one step if that falls below
// the device's minimum. With periods 100000 and 30000, 44100 Hz and 8-byte frames, 441 frames
// become 432, above the minimum of 133, and the period becomes 97959.
Result<AlignedPeriod> exclusive_aligned_period(const DevicePeriod& device, std::uint32_t rate,
                                               std::uint32_t block_align) {
  if (rate == 0 || block_align == 0) return Error{"no frame size at a rate of 0 Hz"};
  // Negative values would turn huge in the unsigned casts below. At the upper bound, 10^9 times
  // the largest 32-bit rate is about 4.3e18, which still fits.
  if (device.default_period < 0 || device.minimum_period < 0 ||
      device.default_period > kLongestPeriod || device.minimum_period > kLongestPeriod) {
    return Error{fmt::format("device period out of range ({}, {})", device.default_period,
                             device.minimum_period)};
  }
  const auto base = static_cast<std::uint64_t>(std::max(device.default_period, device.minimum_period));
  const auto minimum = static_cast<std::uint64_t>(device.minimum_period);
  const std::uint64_t desired = (base * rate + kHnsPerSecond / 2) / kHnsPerSecond;
  // Fewest frames whose bytes divide by 128: 16 for 8-byte float frames, 32 for 4-byte 16-bit
  // frames.
  const std::uint64_t unit = 128 / std::gcd<std::uint64_t, std::uint64_t>(128, block_align);
  const std::uint64_t min_frames = (minimum * rate + kHnsPerSecond - 1) / kHnsPerSecond;
  std::uint64_t frames = desired / unit * unit;
  // One step is enough, as rounding down removed less than a step. With both periods at 100000 and
  // 8-byte frames at 44100 Hz, 432 is below 441 and becomes 448.
  if (frames < min_frames) frames += unit;
  // Reached when the device reports zero for both periods, or a default of less than one step and
  // no minimum.
  if (frames == 0) return Error{"device period of 0 frames"};
  AlignedPeriod out;
  out.frames = static_cast<std::uint32_t>(frames);
  out.period = static_cast<std::int64_t>((frames * kHnsPerSecond + rate / 2) / rate);
  return out;
}

std::int16_t exclusive_sample_to_i16(float x) noexcept {
  // Clamping lets NaN through, and casting NaN to an integer is undefined, so it must leave here.
  // For other values, 0.5 scales to 16383.5 and gives 16383, and -1 gives -32767.
  if (std::isnan(x)) return 0;
  const float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

Result<ExclusiveOpened> open_wasapi_exclusive(float sample_rate, RingConsumer& consumer) {
  const CoreAudioBinding& b = core_audio();
  b.co_initialize();  // nothing to check: a thread already set up answers the same

  Result<CoreAudioEndpoint*> found = b.default_render_endpoint();
  if (!found.ok()) return Error{fmt::format("WASAPI GetDefaultAudioEndpoint failed: {}", found.error())};
  CoreAudioEndpointPtr endpoint(found.value(), CoreAudioEndpointRelease{&b});

  Result<std::string> read = b.friendly_name(endpoint.get());
  const std::string name = read.ok() ? std::move(read).value() : std::string("unknown");
  if (is_vendor_apo_name(name)) {
    return Error{fmt::format(
        "device '{}' is a known vendor-APO driver \xE2\x80\x94 skipping exclusive mode and falling "
        "through to {}/shared",
        name, audio_output().short_name)};
  }

  Result<CoreAudioClient*> activated = b.activate(endpoint.get());
  if (!activated.ok()) {
    return Error{fmt::format("WASAPI Activate failed on '{}': {}", name, activated.error())};
  }
  CoreAudioClientPtr client(activated.value(), CoreAudioClientRelease{&b});

  const std::uint32_t rate = exclusive_format_rate(sample_rate);
  Result<WaveFormat> accepted = core_audio_query_format(b, client.get(), wave_format_f32_stereo(rate));
  bool uses_16bit = false;
  if (!accepted.ok()) {
    Result<WaveFormat> i16 = core_audio_query_format(b, client.get(), wave_format_i16_stereo(rate));
    if (!i16.ok()) {
      return Error{fmt::format("device '{}' refused both F32 ({}) and I16 ({}) stereo @ {}Hz exclusive",
                               name, accepted.error(), i16.error(), rate)};
    }
    accepted = std::move(i16);
    uses_16bit = true;
  }
  const WaveFormat format = accepted.value();

  // The returned format's rate is compared with the worker's unrounded rate, because frames are
  // copied one for one and another rate would shift the pitch. A worker rate of 44100.7 is asked
  // for as 44100 and, 0.7 away, refused.
  if (std::fabs(static_cast<float>(format.samples_per_sec) - sample_rate) > 0.5f) {
    return Error{fmt::format("device '{}' negotiated {}Hz but worker is at {}Hz; refusing to pitch-shift",
                             name, format.samples_per_sec, rate)};
  }

  Result<DevicePeriod> device_period = b.get_device_period(client.get());
  if (!device_period.ok()) {
    return Error{fmt::format("WASAPI GetDevicePeriod failed: {}", device_period.error())};
  }
  Result<AlignedPeriod> aligned =
      exclusive_aligned_period(device_period.value(), format.samples_per_sec, format.block_align);
  if (!aligned.ok()) return Error{fmt::format("WASAPI AlignPeriod failed: {}", aligned.error())};

  // Order matters from here: the service and the event handle need an initialized client, and an
  // event-driven client does not start without its handle.
  if (Status s = b.initialize(client.get(), format, aligned->period); !s.ok()) {
    return Error{fmt::format("WASAPI Initialize(exclusive) failed on '{}': {}", name, s.error())};
  }
  if (Status s = b.set_event_handle(client.get()); !s.ok()) {
    return Error{fmt::format("WASAPI SetEventHandle failed: {}", s.error())};
  }
  if (Status s = b.get_service(client.get()); !s.ok()) {
    return Error{fmt::format("WASAPI GetService failed: {}", s.error())};
  }
  if (Status s = b.start(client.get()); !s.ok()) {
    return Error{fmt::format("WASAPI Start failed: {}", s.error())};
  }
  std::uint32_t buffer_frames = 0;
  // The size only fills the start text, so a failed query shows as 0 frames instead of refusing a
  // running client.
  if (b.get_buffer_size(client.get(), &buffer_frames) != nullptr) buffer_frames = 0;
  const float period_ms = static_cast<float>(aligned->period) / 10000.0f;

  ExclusiveOutput output;
  output.stop = std::make_shared<std::atomic<bool>>(false);
  ExclusiveRenderState state;
  state.binding = &b;
  state.client = std::move(client);
  state.uses_16bit = uses_16bit;
  state.block_align = format.block_align;
  state.consumer = std::move(consumer);
  state.stop = output.stop;
  try {
    output.render_thread = std::thread([st = std::move(state)]() mutable {
      set_current_thread_name("synth-wasapi-render");
      wasapi_render_loop(std::move(st));
    });
  } catch (const std::system_error& e) {
    throw std::runtime_error(
        fmt::format("Failed to spawn synth-wasapi-render thread: {}", e.code().message()));
  }
  engine_stats().wasapi_exclusive_active.store(true, std::memory_order_relaxed);

  std::string text = fmt::format(
      "Native audio engine started on '{}' via WASAPI EXCLUSIVE (sample rate: {}Hz, channels: 2, "
      "format: {}, period: {:.2f}ms, buffer: {} frames)",
      name, format.samples_per_sec, uses_16bit ? "I16" : "F32", period_ms, buffer_frames);
  return ExclusiveOpened{std::move(output), std::move(text)};
}

// Runs until the stop flag is seen or a buffer call fails; those calls return null on success and
// an error text otherwise. It owns the state, so the client and consumer are released when it
// returns.
void wasapi_render_loop(ExclusiveRenderState st) noexcept {
  const CoreAudioBinding& b = *st.binding;
  CoreAudioClient* client = st.client.get();
  b.co_initialize();
  if (!thread_priority_raised) {
    thread_priority_raised = true;
    raise_audio_thread_priority();
  }
  EngineStats& stats = engine_stats();
  try {
    std::vector<StereoFrame> scratch(kScratchFrames);
    std::vector<std::int16_t> samples16(st.uses_16bit ? 2 * kScratchFrames : 0);
    for (;;) {
      if (st.stop->load(std::memory_order_acquire)) break;
      std::uint32_t m = 0;
      // An exclusive event-driven client hands over its whole buffer at each event, so the full
      // size is filled, with no padding subtracted.
      if (const char* e = b.get_buffer_size(client, &m)) {
        report_render_failure("GetBufferSize", e);
        stats_add(stats.stream_errors, 1);
        break;
      }
      if (m > 0) {
        if (scratch.size() < m) {
          scratch.resize(m);
          if (st.uses_16bit) samples16.resize(2 * static_cast<std::size_t>(m));
        }
        const auto start = std::chrono::steady_clock::now();
        const std::size_t k = ring_pop(st.consumer, scratch.data(), m);
        // A short ring gives silence instead of stale frames from the last pass: with m = 480 and
        // k = 300, 180 frames are zeroed, and the statistics below gain one underrun event and 180
        // frames.
        for (std::size_t j = k; j < m; ++j) scratch[j] = StereoFrame{};
        const void* source = scratch.data();
        if (st.uses_16bit) {
          for (std::size_t j = 0; j < m; ++j) {
            samples16[2 * j] = exclusive_sample_to_i16(scratch[j].left);
            samples16[2 * j + 1] = exclusive_sample_to_i16(scratch[j].right);
          }
          source = samples16.data();
        }
        std::uint8_t* device = nullptr;
        // Fetched only after popping and conversion, so the device buffer is held just for the
        // copy. The release below must name the same m frames.
        if (const char* e = b.get_buffer(client, m, &device)) {
          report_render_failure("GetBuffer", e);
          stats_add(stats.stream_errors, 1);
          break;
        }
        // The byte count relies on block_align matching the source: 480 frames take 3840 bytes as
        // float pairs and 1920 as 16-bit pairs.
        std::memcpy(device, source, static_cast<std::size_t>(m) * st.block_align);
        if (const char* e = b.release_buffer(client, m)) {
          report_render_failure("ReleaseBuffer", e);
          stats_add(stats.stream_errors, 1);
          break;
        }
        stats_record_callback(elapsed_ns(start), m);
        if (k < m) {
          stats_add(stats.underrun_events, 1);
          stats_add(stats.underrun_frames, m - k);
        }
        stats_store(stats.ring_fill_frames, ring_fill(st.consumer));
      }
      // The result is not looked at: after a timeout the loop makes an ordinary pass, which also
      // lets it see the stop flag when the device no longer signals.
      b.wait_for_event(client, kEventWaitMs);
    }
  } catch (...) {
    // Only a failed growth of the buffers can land here; the output then falls silent, as
    // after a device error, until the worker rebuilds it.
  }
  (void)b.stop(client);
}

// The running output must be closed first, since assigning to a joinable std::thread terminates
// the program. Without the self check, an output assigned to itself would be stopped.
ExclusiveOutput& ExclusiveOutput::operator=(ExclusiveOutput&& o) noexcept {
  if (this != &o) {
    exclusive_output_close(*this);
    stop = std::move(o.stop);
    render_thread = std::move(o.render_thread);
  }
  return *this;
}

ExclusiveOutput::~ExclusiveOutput() { exclusive_output_close(*this); }

// A second call returns at once, because the join leaves the thread not joinable; that test also
// keeps the null flag of an empty output from being used.
void exclusive_output_close(ExclusiveOutput& output) noexcept {
  if (!output.render_thread.joinable()) return;
  output.stop->store(true, std::memory_order_release);
  try {
    output.render_thread.join();
  } catch (...) {
    // join fails only for a thread that is not joinable, which was checked above.
  }
  engine_stats().wasapi_exclusive_active.store(false, std::memory_order_relaxed);
  output.stop.reset();
}
