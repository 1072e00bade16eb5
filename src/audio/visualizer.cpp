// Visualizer: the AudioData snapshot shared between the worker and the command thread.
#include "audio/visualizer.h"

#include <mutex>

namespace {

struct AudioDataSlot {
  std::mutex lock;
  AudioData data = audio_data_default();
};

AudioDataSlot& audio_data_slot() {
  // Created once on first use; never destroyed, since the worker may publish while the process exits.
  static AudioDataSlot* slot = new AudioDataSlot;
  return *slot;
}

}  // namespace

AudioData audio_data_default() noexcept {
  AudioData d;
  d.fft_db.fill(-100.0f);
  d.wave.fill(0.0f);
  return d;
}

AudioData audio_data_snapshot() {
  AudioDataSlot& s = audio_data_slot();
  std::lock_guard<std::mutex> g(s.lock);
  return s.data;
}

void audio_data_publish(const AudioData& data) {
  AudioDataSlot& s = audio_data_slot();
  std::lock_guard<std::mutex> g(s.lock);
  s.data = data;
}
