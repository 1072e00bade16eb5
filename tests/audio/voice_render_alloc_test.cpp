// Handling voice messages and rendering allocate nothing: every operator new of the process is
// counted while the voice stage works.
// GCC pairs the replaced operators with malloc/free and warns about its own inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/voice_stage.h"

namespace {
// Off while the test framework and the setup allocate. Both variables are atomic because operator
// new can be called from any thread.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace

// Replaces the global operator for the whole program. The standard array and nothrow forms call it
// by default, so they are counted too.
void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  // malloc(0) may return null, which would look like a failure here, while operator new must
  // return a non-null pointer for size 0.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

TEST(VoiceStageRendering, HandlingEveryVoiceMessageAndRenderingAllocateNothing) {
  auto setup = voice_stage_new();
  ASSERT_TRUE(setup.ok()) << setup.error();
  VoiceStage& s = *setup->stage;
  // Messages are built before counting starts, since the vector and long strings allocate.
  std::vector<EngineMessage> messages;
  for (int i = 0; i < 40; ++i) {
    const float f = 100.0f + 13.0f * static_cast<float>(i);
    messages.push_back(engine_message(MessageKind::BassNote, f, 1, 0.5, 0.001 * i));
    messages.push_back(engine_message(MessageKind::PadNote, f, 1, 0.5, 0));
    messages.push_back(engine_message(MessageKind::LeadNote, f, 1, 0.5, 0));
    messages.push_back(engine_message(MessageKind::SubBassNote, f, 1, 0.5, 0));
    messages.push_back(engine_message(MessageKind::SawLeadNote, f, 1, 0.5, 0));
    messages.push_back(engine_message(MessageKind::BellNote, f, 1, 0));
    messages.push_back(engine_message(MessageKind::ChoirNote, f, 1, 0));
    messages.push_back(engine_message(MessageKind::PluckNote, f, 1, 0));
    messages.push_back(engine_message(MessageKind::Crash, 1, 0));
    EngineMessage hit = engine_message(MessageKind::DrumHit, 60, 1, 0);
    // The long name lives on the heap, so a handler that copied the text would be caught.
    hit.text = i % 2 ? "kick" : "a name long enough to live outside the string object";
    messages.push_back(std::move(hit));
  }
  messages.push_back(engine_message(MessageKind::PadReleaseSet, 0.2));
  EngineMessage bass = engine_message(MessageKind::BassConfigSet, 0.3, 0.01, 0.1, 0.5, 0.2, 200, 2,
                                      0.01, 0.1, 0.3, 0.2);
  bass.text = "fatsquare";
  messages.push_back(std::move(bass));
  messages.push_back(engine_message(MessageKind::DrumConfigSet, 1, 1, 1));
  messages.push_back(engine_message(MessageKind::DrumBusFxSet, 30, 12000, 900, 3, 0.3, 0.5, 30,
                                    12000, 900, 3, 0.3, 0.5, 30, 12000, 900, 3, 0.3, 0.5));

  // From here to the reset, nothing but the voice stage may run; even an assertion could allocate
  // and spoil the count.
  counting = true;
  std::uint64_t now = 0;
  // Taken by reference, as copying a long-named message would itself allocate.
  for (EngineMessage& m : messages) {
    voice_stage_handle(s, m, now, 48000.0f);
    // 404 messages with 256 frames each make 103,424 frames, a little over two seconds. The frame
    // number runs on across messages, so notes overlap as they would in playback.
    for (int i = 0; i < 256; ++i, ++now) voice_stage_frame(s, now, 48000.0f);
    voice_stage_publish_stats(s);
  }
  // Panic and a change of sample rate must not allocate either, nor the first frame at the new
  // rate.
  voice_stage_panic(s);
  voice_stage_rate_changed(s, 44100.0f);
  voice_stage_frame(s, now, 44100.0f);
  counting = false;
  EXPECT_EQ(allocations.load(), 0);
}
