// Shared-mode output through the audio output library. The stream's callbacks share with the
// worker only the ring and the statistics; they allocate nothing and never wait.
#include "audio/output.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/engine_log.h"
#include "audio/platform.h"
#include "audio/stats.h"

// Closes the stream held so far before taking the other, or its callback would go on popping its
// ring. The self test keeps close() from dropping the very stream being kept, and clearing
// o.stream_ leaves a single owner.
SharedOutput& SharedOutput::operator=(SharedOutput&& o) noexcept {
  if (this != &o) {
    close();
    backend_ = o.backend_;
    stream_ = o.stream_;
    o.stream_ = nullptr;
  }
  return *this;
}

// Clearing stream_ makes a second call harmless, as when the destructor follows an explicit close.
void SharedOutput::close() noexcept {
  if (stream_) {
    backend_->drop(stream_);
    stream_ = nullptr;
  }
}

// With 1024 samples on 2 channels it needs 512 frames, in two chunks. If the ring holds 300, the
// pops give 256 and 44, so 212 frames are silent and are counted as one event and 212 frames.
void ring_pull_frames(RingConsumer& consumer, float* buffer, std::size_t samples,
                      std::size_t channels) noexcept {
  const std::size_t frames = samples / channels;
  StereoFrame scratch[256];
  std::size_t done = 0;
  std::uint64_t missing = 0;
  while (done < frames) {
    const std::size_t want = std::min<std::size_t>(frames - done, 256);
    const std::size_t k = ring_pop(consumer, scratch, want);
    // From the second chunk on, scratch still holds the one before, which would sound again if the
    // tail were not cleared.
    for (std::size_t j = k; j < want; ++j) scratch[j] = StereoFrame{};
    missing += want - k;
    for (std::size_t j = 0; j < want; ++j) {
      const std::size_t base = channels * (done + j);
      buffer[base] = scratch[j].left;
      // With one channel, base + 1 is the next frame's slot, and past the buffer's end on the last
      // frame.
      if (channels >= 2) buffer[base + 1] = scratch[j].right;
    }
    done += want;
  }
  EngineStats& s = engine_stats();
  if (missing > 0) {
    stats_add(s.underrun_events, 1);
    stats_add(s.underrun_frames, missing);
  }
  stats_store(s.ring_fill_frames, ring_fill(consumer));
}

void output_data_callback(RingConsumer& consumer, std::size_t channels, float* buffer,
                          std::size_t samples) noexcept {
  if (!thread_priority_raised) {
    // Set before the attempt, so a failed raise is not tried again on the next callback. The raise
    // also comes before the clock starts and does not count as callback time.
    thread_priority_raised = true;
    raise_audio_thread_priority();
  }
  const auto start = std::chrono::steady_clock::now();
  ring_pull_frames(consumer, buffer, samples, channels);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stats_record_callback(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()),
      samples / channels);
}

void output_error_callback(const std::string& error) noexcept {
  // Formatted on the stack: this runs on the stream's own thread, which must not allocate.
  char line[512];
  const std::size_t room = sizeof(line) - 1;
  const auto r = fmt::format_to_n(line, room, "[native audio] stream error: {}", error);
  // r.size is the length before truncation, hence the min. A 600-character text gives n = 511, and
  // the newline takes the last of the 512 bytes.
  std::size_t n = std::min<std::size_t>(r.size, room);
  line[n++] = '\n';
  (void)!::write(STDERR_FILENO, line, n);
  stats_add(engine_stats().stream_errors, 1);
}

void log_no_device_cause(const AudioBackend& lib) {
  const std::string cause = lib.no_device_cause ? lib.no_device_cause() : std::string();
  if (!cause.empty()) engine_log(cause);
}

Result<OutputStream> open_output_stream(float sample_rate, RingConsumer consumer) {
  const AudioBackend& lib = audio_output();
  // consumer is not moved here, because after a refusal the shared path still has to hand it to
  // its callback.
  Result<ExclusiveOpened> exclusive = open_wasapi_exclusive(sample_rate, consumer);
  if (exclusive.ok()) {
    engine_log(exclusive->start_text);
    OutputStream out;
    out.start_text = std::move(exclusive->start_text);
    out.rate = sample_rate;
    out.exclusive = std::move(exclusive->output);
    return out;
  }
  engine_log(fmt::format("WASAPI exclusive unavailable: {} \xE2\x80\x94 falling back to {}/shared",
                         exclusive.error(), lib.short_name));

  // Shared mode runs at the device's own rate, whatever the worker's.
  const std::optional<AudioDevice> device = lib.default_output_device();
  if (!device) {
    log_no_device_cause(lib);
    return Error{"No default output device available"};
  }
  Result<std::string> name_read = lib.device_name(*device);
  const std::string name = name_read.ok() ? name_read.value() : "unknown";
  Result<OutputConfig> config = lib.default_output_config(*device);
  if (!config.ok()) return Error{fmt::format("Failed to get default config for '{}': {}", name, config.error())};
  // The callback writes floats straight into the device buffer, so no other format can be served.
  if (config->format != SampleFormat::F32) {
    return Error{fmt::format("Unsupported sample format: {} (only F32 in this build)",
                             sample_format_name(config->format))};
  }
  const std::size_t channels = config->channels;
  StreamCallbacks callbacks;
  // The lambda outlives this call, so it owns the consumer and a copy of channels; mutable lets it
  // pass the consumer by non-const reference.
  callbacks.data = [consumer = std::move(consumer), channels](float* data, std::size_t samples) mutable {
    output_data_callback(consumer, channels, data, samples);
  };
  callbacks.error = [](const std::string& e) { output_error_callback(e); };
  Result<AudioStream*> built = lib.build_output_stream(*device, config.value(), std::move(callbacks));
  if (!built.ok()) return Error{fmt::format("Failed to build stream on '{}': {}", name, built.error())};
  // Owned from here on, so no later return leaves the stream behind.
  SharedOutput output(&lib, built.value());
  if (Status played = lib.play(built.value()); !played.ok()) {
    output.close();
    return Error{fmt::format("Failed to start stream on '{}': {}", name, played.error())};
  }
  std::string text = fmt::format(
      "Native audio engine started on '{}' via {}/SHARED (sample rate: {}Hz, channels: {}, "
      "format: F32, buffer: device default)",
      name, lib.short_name, config->sample_rate, config->channels);
  engine_log(text);
  OutputStream out;
  out.output = std::move(output);
  out.start_text = std::move(text);
  // The caller has to render at this rate: frames made for 48000 Hz but played at 44100 would
  // sound slower and lower.
  out.rate = static_cast<float>(config->sample_rate);
  return out;
}
