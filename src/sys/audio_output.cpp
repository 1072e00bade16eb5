// The process-wide choice of audio output backend.
#include "sys/audio_output.h"

#include <atomic>

namespace {
// Null until a choice is made. Only the address is kept, so a selected backend must outlive every
// use.
std::atomic<const AudioBackend*> g_backend{nullptr};
}

const char* sample_format_name(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::I32: return "i32";
  }
  return "unknown";
}

const AudioBackend& audio_output() {
  const AudioBackend* b = g_backend.load(std::memory_order_acquire);
  return b ? *b : pulse_audio_backend();
}

void audio_output_select(const AudioBackend& backend) {
  // Pairs with the acquire load in `audio_output`: a thread that sees the pointer also sees the
  // record filled in before it.
  g_backend.store(&backend, std::memory_order_release);
}
