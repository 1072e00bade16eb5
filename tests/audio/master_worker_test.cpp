// The master side as the worker drives it, with real voices feeding it.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/worker.h"
#include "support/test_env.h"

namespace {

struct OfflineWorker {
  AudioWorkerPtr worker;
  explicit OfflineWorker(float sr) {
    Result<AudioWorkerPtr> made = audio_worker_new_offline(sr);
    if (!made.ok()) ADD_FAILURE() << made.error();
    worker = std::move(made).value();
  }
  void send(EngineMessage m) { audio_worker_handle(*worker, m); }
  // Largest |y| over `blocks` blocks, skipping the first `skip` frames.
  float peak(int blocks, int skip = 0) {
    float p = 0.0f;
    for (int b = 0; b < blocks; ++b) {
      audio_worker_render_block(*worker);
      const StereoFrame* f = audio_worker_block(*worker);
      for (int i = 0; i < 256; ++i)
        if (b * 256 + i >= skip) p = std::max(p, std::fabs(f[i].left));
    }
    return p;
  }
};

EngineMessage all_effects() {
  return engine_message(MessageKind::EffectsSet, 0.5f, 0.8f, 0.6f, 0.6f, 0.3f, 1.0f, 2.0f);
}

}  // namespace

TEST(MasterThroughTheWorker, PanicEndsEveryTailAtOnceAndTheEffectsStayDryUntilTheNextSetting) {
  use_private_tmpdir();
  OfflineWorker with_panic(48000.0f), without(48000.0f);
  EngineMessage short_release = engine_message(MessageKind::LeadConfigSet, 0.5f, 0.005f, 0.05f,
                                               0.7f, 0.01f, 0.0f, 2000.0f, 2.0f);
  short_release.text = "sawtooth";
  for (OfflineWorker* r : {&with_panic, &without}) {
    r->send(short_release);
    r->send(all_effects());
    r->send(engine_message(MessageKind::LeadNote, 440.0f, 1.0f, 0.05f, 0.0f));
    ASSERT_GT(r->peak(40), 0.01f);
  }
  with_panic.send(engine_message(MessageKind::Panic));
  // Only what already sat in the limiter's 96-frame line comes out.
  EXPECT_EQ(with_panic.peak(200, 96), 0.0f);
  EXPECT_GT(without.peak(200, 96), 0.001f);  // the echo and reverb tails would have gone on

  // A note after the Panic sounds dry: nothing once its short release has ended, where the
  // echo would repeat it 0.375 s later.
  with_panic.send(engine_message(MessageKind::LeadNote, 440.0f, 1.0f, 0.05f, 0.0f));
  ASSERT_GT(with_panic.peak(20), 0.01f);
  EXPECT_EQ(with_panic.peak(100), 0.0f);
  with_panic.send(all_effects());
  with_panic.send(engine_message(MessageKind::LeadNote, 440.0f, 1.0f, 0.05f, 0.0f));
  with_panic.peak(20);
  EXPECT_GT(with_panic.peak(100), 0.001f);
}
