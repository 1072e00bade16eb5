// The audio worker: owns the whole sound state on its own thread, renders 256-frame blocks ahead
// of the device into the render ring and applies posted messages between blocks.
#pragma once

#include <memory>
#include <string>

#include "audio/ring.h"
#include "sys/result.h"

#include "audio/engine_message.h"
#include "audio/queue.h"
#include "audio/stages.h"

struct DeviceChangeNotice {};

struct SetupResult {
  bool ok = false;
  std::string text;  // the set-up report, or the reason of the failure
};

inline constexpr std::size_t kBlockFrames = 256;
inline constexpr std::uint64_t kLookAheadFrames = 24000;

// Body of "synth-audio-worker". Returns when the worker ends (a queue found disconnected, or a
// failed set-up after its result was sent).
void audio_worker_main(QueueReceiver<EngineMessage> messages,
                       QueueReceiver<DeviceChangeNotice> device_changes,
                       QueueSender<SetupResult> setup);

// Whether a reported rate counts as a change: more than 0.5 Hz away.
inline bool sample_rate_differs(float current, float reported) noexcept {
  return reported - current > 0.5f || current - reported > 0.5f;
}

// The worker's sound state without a thread or an output, for benchmarks and tests: messages
// are handled and blocks rendered as the worker does (the ring keeps only what fits).
struct AudioWorker;
struct AudioWorkerDeleter {
  void operator()(AudioWorker* w) const noexcept;
};
using AudioWorkerPtr = std::unique_ptr<AudioWorker, AudioWorkerDeleter>;
Result<AudioWorkerPtr> audio_worker_new_offline(float sr);
void audio_worker_handle(AudioWorker& w, EngineMessage& m) noexcept;
void audio_worker_render_block(AudioWorker& w) noexcept;
// The block rendered last: 256 stereo frames.
const StereoFrame* audio_worker_block(const AudioWorker& w) noexcept;
// Frames of the next block on which every voice of each bank will sound.
FullFrames audio_worker_full_frames(const AudioWorker& w) noexcept;
