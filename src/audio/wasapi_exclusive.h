// Exclusive-mode output: the default render endpoint opened alone, event-driven, at exactly the
// worker's rate, fed once per device period by the thread "synth-wasapi-render".
// `open_wasapi_exclusive` and `exclusive_output_close` run on the worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "audio/ring.h"
#include "sys/core_audio.h"
#include "sys/result.h"

// The running exclusive output; destroying it closes it. An empty one (default or moved from)
// owns nothing.
struct ExclusiveOutput {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread render_thread;

  ExclusiveOutput() = default;
  ExclusiveOutput(ExclusiveOutput&&) noexcept = default;
  ExclusiveOutput& operator=(ExclusiveOutput&& o) noexcept;
  ExclusiveOutput(const ExclusiveOutput&) = delete;
  ExclusiveOutput& operator=(const ExclusiveOutput&) = delete;
  ~ExclusiveOutput();
  bool open() const noexcept { return render_thread.joinable(); }
};

struct ExclusiveOpened {
  ExclusiveOutput output;
  std::string start_text;
};

// What the render thread owns: the started client and the ring's consumer end.
struct ExclusiveRenderState {
  const CoreAudioBinding* binding = nullptr;
  CoreAudioClientPtr client;  // started; stopped and released when the loop ends
  bool uses_16bit = false;
  std::uint32_t block_align = 8;
  RingConsumer consumer;
  std::shared_ptr<std::atomic<bool>> stop;
};

// The alignment of a device period: frames and the period in 100 ns units.
struct AlignedPeriod {
  std::uint32_t frames = 0;
  std::int64_t period = 0;
};

// The worker's rate as the integer rate of the formats: truncated, saturating at both ends.
std::uint32_t exclusive_format_rate(float sample_rate) noexcept;
// Whether the name shows a vendor audio-processing object that exclusive mode would bypass.
bool is_vendor_apo_name(std::string_view friendly_name);
// The period near max(default, minimum) whose buffers are a multiple of 128 bytes.
Result<AlignedPeriod> exclusive_aligned_period(const DevicePeriod& device, std::uint32_t rate,
                                               std::uint32_t block_align);
// One float sample as a 16-bit sample: clamped to -1..1, scaled by 32767, truncated; NaN is 0.
std::int16_t exclusive_sample_to_i16(float x) noexcept;

// Opens the default endpoint through the process-wide binding and starts the render thread.
// The consumer is taken only on success; on a refusal it is left as it was, with the text.
// Throws std::runtime_error when the render thread cannot be spawned: that ends the worker.
Result<ExclusiveOpened> open_wasapi_exclusive(float sample_rate, RingConsumer& consumer);

// Body of "synth-wasapi-render".
void wasapi_render_loop(ExclusiveRenderState state) noexcept;

// Stops the render thread, waits for it (at most about one 100 ms event wait) and clears
// `wasapi_exclusive_active`. Nothing happens for an empty output.
void exclusive_output_close(ExclusiveOutput& output) noexcept;
