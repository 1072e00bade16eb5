// Render ring. Each end reads its own index relaxed and the other's with acquire only when its
// cached copy shows too little room or data; publishing is a release store.
#include "audio/ring.h"

#include <algorithm>

namespace {
// Masking equals a modulo only while the capacity is a power of two: 65536 - 1 is 0xFFFF, so index
// 65537 lands in slot 1.
constexpr std::uint64_t kMask = kRingCapacity - 1;
}

// Both ends share ownership, so the ring lives until the last of them is gone.
RingEnds ring_buffer_new() {
  auto ring = std::make_shared<RenderRing>();
  ring->frames = std::make_unique<StereoFrame[]>(kRingCapacity);
  return RingEnds{RingProducer{ring, 0}, RingConsumer{ring, 0}};
}

std::size_t ring_push(RingProducer& p, const StereoFrame* frames, std::size_t n) noexcept {
  RenderRing& r = *p.ring;
  const std::uint64_t head = r.producer_index.load(std::memory_order_relaxed);
  // A stale cached index can only lag, so room is underestimated, not overestimated: cached 0 with
  // head 65000 gives 536 free.
  std::uint64_t free = p.cached_consumer + kRingCapacity - head;
  if (free < n) {
    p.cached_consumer = r.consumer_index.load(std::memory_order_acquire);
    free = p.cached_consumer + kRingCapacity - head;
  }
  const std::uint64_t k = std::min<std::uint64_t>(free, n);
  for (std::uint64_t i = 0; i < k; ++i) r.frames[(head + i) & kMask] = frames[i];
  // Stored after the copies, so a consumer that acquires this index also sees the frames below it.
  r.producer_index.store(head + k, std::memory_order_release);
  return static_cast<std::size_t>(k);
}

std::size_t ring_pop(RingConsumer& c, StereoFrame* out, std::size_t n) noexcept {
  RenderRing& r = *c.ring;
  const std::uint64_t tail = r.consumer_index.load(std::memory_order_relaxed);
  std::uint64_t available = c.cached_producer - tail;
  if (available < n) {
    c.cached_producer = r.producer_index.load(std::memory_order_acquire);
    available = c.cached_producer - tail;
  }
  const std::uint64_t k = std::min<std::uint64_t>(available, n);
  for (std::uint64_t i = 0; i < k; ++i) out[i] = r.frames[(tail + i) & kMask];
  // Released only after the copies out: once the producer acquires this index it may overwrite
  // those slots.
  r.consumer_index.store(tail + k, std::memory_order_release);
  return static_cast<std::size_t>(k);
}

std::uint64_t ring_fill(RingProducer& p) noexcept {
  p.cached_consumer = p.ring->consumer_index.load(std::memory_order_acquire);
  // Relaxed is enough for the producer's own index, which no other thread writes.
  return p.ring->producer_index.load(std::memory_order_relaxed) - p.cached_consumer;
}

std::uint64_t ring_fill(RingConsumer& c) noexcept {
  c.cached_producer = c.ring->producer_index.load(std::memory_order_acquire);
  return c.cached_producer - c.ring->consumer_index.load(std::memory_order_relaxed);
}
