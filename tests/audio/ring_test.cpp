/*
 * Checks the ring that hands stereo frames from a producer end to a consumer end. Each test makes
 * its own ring, pushes frames, and reads them back either raw with ring_pop or through
 * ring_pull_frames, which spreads them over the channels of a device buffer and fills a shortage
 * with silence. The ring belongs to the test, but the underrun counters and the fill gauge belong
 * to the process, so tests that look at the counters take a CountsSince before they act and
 * compare the growth from there.
 */
#include "audio/ring.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/output.h"
#include "audio/stats.h"
#include "counts_since.h"

namespace {

// Right is the negative of left and neighbours differ by 1, so a swapped channel or a shifted
// frame shows up. With the default start no sample is 0, so none can pass for silence.
std::vector<StereoFrame> ramp(std::size_t n, float start = 1.0f) {
  std::vector<StereoFrame> f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = {start + static_cast<float>(i), -(start + static_cast<float>(i))};
  return f;
}

}  // namespace

TEST(RenderRing, NewRingGivesA480FrameCallbackSilenceAndOneUnderrun) {
  const CountsSince counted;  // the counters are the process's
  RingEnds r = ring_buffer_new();
  // 960 samples over 2 channels make 480 frames. The 9.0 fill proves that the silence is written,
  // not merely left there.
  std::vector<float> buf(960, 9.0f);
  ring_pull_frames(r.consumer, buf.data(), buf.size(), 2);
  for (float s : buf) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 1u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_frames), 480u);
  EXPECT_EQ(engine_stats().ring_fill_frames.load(), 0u);
}

// The buffer holds 1000 frames and the ring 600, so 400 frames are missing, yet the whole shortage
// counts as one event.
TEST(RenderRing, ShortRingPlaysWhatItHasThenSilenceAsOneEvent) {
  const CountsSince counted;  // the counters are the process's
  RingEnds r = ring_buffer_new();
  auto frames = ramp(600);
  ASSERT_EQ(ring_push(r.producer, frames.data(), frames.size()), 600u);
  std::vector<float> buf(2000, 9.0f);
  ring_pull_frames(r.consumer, buf.data(), buf.size(), 2);
  for (std::size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(buf[2 * i], frames[i].left);
    ASSERT_EQ(buf[2 * i + 1], frames[i].right);
  }
  // Sample 1200 is the left side of frame 600, the first one the ring could not supply.
  for (std::size_t i = 1200; i < 2000; ++i) ASSERT_EQ(buf[i], 0.0f);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 1u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_frames), 400u);
}

TEST(RenderRing, PushStoresOnlyWhatFitsInTheFreeSlots) {
  RingEnds r = ring_buffer_new();
  auto big = ramp(kRingCapacity - 100);
  ASSERT_EQ(ring_push(r.producer, big.data(), big.size()), kRingCapacity - 100);
  auto block = ramp(256, 5.0f);
  // Only 100 slots are free, so 100 of the 256 frames go in. The caller learns this from the
  // return value alone and must push the rest again, as the thread test below does.
  EXPECT_EQ(ring_push(r.producer, block.data(), block.size()), 100u);
  EXPECT_EQ(ring_fill(r.producer), kRingCapacity);
  EXPECT_EQ(ring_push(r.producer, block.data(), block.size()), 0u);
}

TEST(RenderRing, OneChannelDeviceGetsTheLeftSamplesAndNothingPastTheEnd) {
  RingEnds r = ring_buffer_new();
  auto frames = ramp(10);
  (void)ring_push(r.producer, frames.data(), frames.size());
  // The eleventh sample lies outside the length passed on the next line and guards against a write
  // past the end.
  std::vector<float> buf(11, 7.0f);
  ring_pull_frames(r.consumer, buf.data(), 10, 1);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(buf[i], frames[i].left);
  EXPECT_EQ(buf[10], 7.0f);
}

TEST(RenderRing, SixChannelDeviceGetsLeftAndRightAndKeepsTheOtherChannels) {
  RingEnds r = ring_buffer_new();
  auto frames = ramp(4);
  (void)ring_push(r.producer, frames.data(), frames.size());
  // 24 samples over 6 channels make 4 frames, as many as were pushed, so no silence is mixed in.
  // The 7.0 marks the channels that must stay untouched.
  std::vector<float> buf(24, 7.0f);
  ring_pull_frames(r.consumer, buf.data(), buf.size(), 6);
  for (std::size_t f = 0; f < 4; ++f) {
    EXPECT_EQ(buf[6 * f], frames[f].left);
    EXPECT_EQ(buf[6 * f + 1], frames[f].right);
    for (std::size_t c = 2; c < 6; ++c) EXPECT_EQ(buf[6 * f + c], 7.0f);
  }
}

TEST(RenderRing, EmptyOrTooShortBuffersReadNothingButStillReportTheFill) {
  const CountsSince counted;  // the counters are the process's
  RingEnds r = ring_buffer_new();
  auto frames = ramp(5);
  (void)ring_push(r.producer, frames.data(), frames.size());
  float buf[2] = {7.0f, 7.0f};
  ring_pull_frames(r.consumer, buf, 0, 2);
  // One sample is less than a two-channel frame, so nothing may be popped or written and no
  // underrun counted. The gauge must still show all 5 frames.
  ring_pull_frames(r.consumer, buf, 1, 2);
  EXPECT_EQ(buf[0], 7.0f);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 0u);
  EXPECT_EQ(engine_stats().ring_fill_frames.load(), 5u);
}

TEST(RenderRing, IndicesFarBeyondTheCapacityStillMapToTheLowBits) {
  RingEnds r = ring_buffer_new();
  // The indices count frames without wrapping, and a slot is the index masked with the capacity
  // less one. Both indices and the producer's cached copy move together: equal indices mean an
  // empty ring, and a stale copy would give the producer a wrong count of free slots.
  const std::uint64_t start = (1ull << 40) + 12345;
  r.consumer.ring->producer_index.store(start);
  r.consumer.ring->consumer_index.store(start);
  r.producer.cached_consumer = start;
  auto frames = ramp(300);
  ASSERT_EQ(ring_push(r.producer, frames.data(), frames.size()), 300u);
  EXPECT_EQ(r.consumer.ring->frames[(start + 299) & (kRingCapacity - 1)].left, frames[299].left);
  StereoFrame out[300];
  EXPECT_EQ(ring_pop(r.consumer, out, 300), 300u);
  EXPECT_EQ(out[0].left, frames[0].left);
  EXPECT_EQ(ring_fill(r.consumer), 0u);
}

TEST(RenderRing, ProducerAndConsumerThreadsHandOverEveryFrameInOrder) {
  RingEnds r = ring_buffer_new();
  constexpr std::size_t kTotal = 1 << 20;
  std::thread producer([&] {
    std::vector<StereoFrame> block(256);
    std::size_t next = 0;
    while (next < kTotal) {
      // Values stay below 65521, which a float holds exactly. A lost or repeated block shifts the
      // sequence by 256, which is no multiple of 65521, so the consumer sees it.
      for (std::size_t i = 0; i < 256; ++i) block[i] = {static_cast<float>((next + i) % 65521), 0.0f};
      std::size_t k = ring_push(r.producer, block.data(), 256);
      next += k;
      if (k < 256) {
        // Only whole blocks are pushed in this test; re-push the rest.
        std::size_t done = k;
        while (done < 256) done += ring_push(r.producer, block.data() + done, 256 - done);
        // With the k added above, next moves on by a whole block. The total is 4096 blocks of 256,
        // so the producer stops at exactly kTotal frames.
        next += 256 - k;
      }
    }
  });
  std::size_t seen = 0;
  StereoFrame out[100];
  while (seen < kTotal) {
    const std::size_t k = ring_pop(r.consumer, out, 100);
    for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(out[i].left, static_cast<float>((seen + i) % 65521));
    seen += k;
  }
  producer.join();
}
