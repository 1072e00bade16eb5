// Rendering at full load allocates nothing and takes no lock but the visualizer's publication.
// Counts every operator new and every mutex lock made by this thread while it renders.
#include <dlfcn.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/worker.h"

namespace {
thread_local bool counting = false;
thread_local long allocations = 0;
thread_local long locks = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
  using Lock = int (*)(pthread_mutex_t*);
  static Lock real = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  if (counting) ++locks;
  return real(m);
}

namespace {

void post(AudioWorker& w, EngineMessage m) { audio_worker_handle(w, m); }

// Every bank full, drums busy, every effect and master stage on.
void fill_everything(AudioWorker& w) {
  EngineMessage fx = engine_message(MessageKind::EffectsSet, 0.5f, 0.8f, 0.5f, 0.5f, 0.5f, 1.0f, 3.0f);
  post(w, fx);
  post(w, engine_message(MessageKind::MasterEqSet, 120.0f, 3.0f, 1000.0f, -2.0f, 8000.0f, 2.0f));
  post(w, engine_message(MessageKind::SaturationSet, 0.5f, 1.0f));
  for (int i = 0; i < 8; ++i) post(w, engine_message(MessageKind::BassNote, 55.0f + i, 0.8f, 10.0f, 0.0f));
  for (int i = 0; i < 32; ++i) post(w, engine_message(MessageKind::PadNote, 220.0f + 5 * i, 0.5f, 10.0f, 0.0f));
  for (int i = 0; i < 16; ++i) post(w, engine_message(MessageKind::LeadNote, 440.0f + 9 * i, 0.5f, 10.0f, 0.0f));
  for (int i = 0; i < 4; ++i) {
    post(w, engine_message(MessageKind::SubBassNote, 40.0f + i, 0.5f, 10.0f, 0.0f));
    post(w, engine_message(MessageKind::SawLeadNote, 330.0f + i, 0.5f, 10.0f, 0.0f));
    post(w, engine_message(MessageKind::ChoirNote, 261.6f + i, 0.5f, 0.0f));
    post(w, engine_message(MessageKind::Crash, 0.5f, 0.0f));
  }
  for (int i = 0; i < 8; ++i) {
    post(w, engine_message(MessageKind::BellNote, 523.0f + i, 0.5f, 0.0f));
    post(w, engine_message(MessageKind::PluckNote, 196.0f + i, 0.5f, 0.0f));
    for (const char* s : {"kick", "snare", "hat"}) {
      EngineMessage hit = engine_message(MessageKind::DrumHit, 60.0f, 0.8f, 0.0f);
      hit.text = s;
      post(w, std::move(hit));
    }
  }
}

}  // namespace

TEST(Rendering, AtFullLoadAllocatesNothingAndLocksOnlyToPublishTheVisualizer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator and the lock functions";
#endif
  Result<AudioWorkerPtr> made = audio_worker_new_offline(48000.0f);
  ASSERT_TRUE(made.ok()) << made.error();
  AudioWorker& w = *made.value();
  fill_everything(w);
  audio_worker_render_block(w);  // the first block may touch memory the set-up left cold

  constexpr int kBlocks = 375;  // 2 s at 48 kHz
  counting = true;
  for (int b = 0; b < kBlocks; ++b) audio_worker_render_block(w);
  counting = false;
  EXPECT_EQ(allocations, 0);
  // One publication per 20 ms of audio at the most: 100 in 2 s.
  EXPECT_LE(locks, 101);
}
