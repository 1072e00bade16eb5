// Counts heap allocations made while the master side renders with everything switched on.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "audio/stages.h"
#include "support/test_env.h"

namespace {
// The replaced operators serve the whole process, so this flag limits the count to the render
// loop. Both variables are atomic because any thread may allocate.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// These replace the global pair, so malloc and free do match here; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for zero bytes, while operator new must return a usable pointer, so an
  // empty request asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(MasterRender, FramesAllocateNothingWithEveryStageOnAndACaptureRunning) {
  const float sr = 48000.0f;
  MasterStagePtr s = master_stage_new(sr);
  EngineMessage msgs[] = {
      engine_message(MessageKind::EffectsSet, 0.5f, 0.9f, 0.4f, 0.6f, 0.5f, 2.0f, 4.0f),
      engine_message(MessageKind::MasterEqSet, 100.0f, 4.0f, 1000.0f, -3.0f, 9000.0f, 2.0f),
      engine_message(MessageKind::SaturationSet, 0.6f, 0.7f),
      engine_message(MessageKind::MasterInputGainSet, 2.0f),
      engine_message(MessageKind::StartRecording, 2.0f),
  };
  msgs[4].text = make_test_dir("alloc") + "/r.wav";
  // Settings and the capture start go in before counting begins, so whatever they allocate is not
  // charged to the frames.
  for (EngineMessage& m : msgs) ASSERT_TRUE(master_stage_handle(*s, m, 0, sr));

  g_counting = true;
  std::uint64_t now = 0;
  for (int block = 0; block < 374; ++block) {  // 2 s less one block: the capture never ends
    master_stage_begin_block(*s, sr);
    for (int i = 0; i < 256; ++i, ++now) {
      VoiceFrame v;
      v.lead = std::sin(0.01f * static_cast<float>(now));
      v.bass = 0.5f * std::sin(0.002f * static_cast<float>(now));
      // The fixed kick keeps the duck moving from frame 1,000 to 8,440, so its ramp is rendered
      // too.
      master_stage_frame(*s, v, std::uint64_t{1000}, now, sr);
    }
  }
  // Counting stops before the assertion, since the test framework may allocate.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}
