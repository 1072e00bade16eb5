// Opening the output: the worker's render ring connected to the default output device.
// `open_output_stream` runs on the worker thread; the callbacks on the library's stream thread.
#pragma once

#include <cstddef>
#include <string>

#include "audio/ring.h"
#include "audio/wasapi_exclusive.h"
#include "sys/audio_output.h"
#include "sys/result.h"

// A running shared-mode stream; dropping it stops the stream and its callbacks.
class SharedOutput {
 public:
  SharedOutput() = default;
  SharedOutput(const AudioBackend* backend, AudioStream* stream) : backend_(backend), stream_(stream) {}
  SharedOutput(SharedOutput&& o) noexcept : backend_(o.backend_), stream_(o.stream_) { o.stream_ = nullptr; }
  SharedOutput& operator=(SharedOutput&& o) noexcept;
  SharedOutput(const SharedOutput&) = delete;
  SharedOutput& operator=(const SharedOutput&) = delete;
  ~SharedOutput() { close(); }
  void close() noexcept;
  bool open() const noexcept { return stream_ != nullptr; }

 private:
  const AudioBackend* backend_ = nullptr;
  AudioStream* stream_ = nullptr;
};

// The worker's current output: either the shared-mode stream or the exclusive output is open.
// Dropping it stops whichever runs before it returns, so the ring never has two consumers.
struct OutputStream {
  SharedOutput output;
  std::string start_text;
  float rate = 0.0f;  // shared mode: the device's rate; exclusive mode: the worker's
  ExclusiveOutput exclusive;
};

// Fills a device buffer of `samples` interleaved floats for `channels` channels from the ring in
// chunks of 256 frames; missing frames play as silence and count as one underrun event.
void ring_pull_frames(RingConsumer& consumer, float* buffer, std::size_t samples,
                      std::size_t channels) noexcept;

// The shared-mode data callback: priority raise on a thread's first call, the pull, statistics.
void output_data_callback(RingConsumer& consumer, std::size_t channels, float* buffer,
                          std::size_t samples) noexcept;
void output_error_callback(const std::string& error) noexcept;

// Logs why the backend found no default device, when it can say. The answers keep their fixed
// text; this line tells the user what to mend (no sound server, no sink).
void log_no_device_cause(const AudioBackend& lib);

// Opens the default output device for the worker's rate, taking over the consumer end: in
// exclusive mode when the device allows it, else in shared mode (the refusal goes to the log).
Result<OutputStream> open_output_stream(float sample_rate, RingConsumer consumer);
