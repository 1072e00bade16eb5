// Render ring: lock-free single-producer single-consumer ring of 65,536 stereo float frames
// between the audio worker (producer) and the output thread (consumer). Indices run freely;
// frame i lives in slot i & 0xFFFF.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr std::uint64_t kRingCapacity = 65536;

struct StereoFrame {
  float left = 0.0f;
  float right = 0.0f;
};

struct RenderRing {
  alignas(64) std::atomic<std::uint64_t> producer_index{0};
  alignas(64) std::atomic<std::uint64_t> consumer_index{0};
  alignas(64) std::uint64_t capacity = kRingCapacity;
  std::unique_ptr<StereoFrame[]> frames;
};

struct RingProducer {
  std::shared_ptr<RenderRing> ring;
  std::uint64_t cached_consumer = 0;
};

struct RingConsumer {
  std::shared_ptr<RenderRing> ring;
  std::uint64_t cached_producer = 0;
};

struct RingEnds {
  RingProducer producer;
  RingConsumer consumer;
};

// A new empty ring of silence, shared by its two ends.
RingEnds ring_buffer_new();
// Stores up to n frames and returns how many fit; the rest are dropped. Producer thread.
std::size_t ring_push(RingProducer& p, const StereoFrame* frames, std::size_t n) noexcept;
// Reads up to n frames into `out` and returns how many were read. Consumer thread.
std::size_t ring_pop(RingConsumer& c, StereoFrame* out, std::size_t n) noexcept;
// Frames written and not yet consumed, after refreshing the cached opposite index.
std::uint64_t ring_fill(RingProducer& p) noexcept;
std::uint64_t ring_fill(RingConsumer& c) noexcept;
