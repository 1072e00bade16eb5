// The audio worker: owns the whole sound state on its own thread, renders 256-frame blocks ahead
// of the device into the render ring and applies posted messages between blocks.
#pragma once

#include <string>

#include "audio/engine_message.h"
#include "audio/queue.h"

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
