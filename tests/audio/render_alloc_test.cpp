// Rendering at full load allocates nothing, takes no lock but the visualizer's publication and
// initialises no guarded static. Counts every operator new, every mutex lock and every first
// pass through a guarded static's initialisation made by this thread while it renders.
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
thread_local bool counting_guards = false;
thread_local long guards = 0;
}  // namespace

// These replace the global pair, so malloc and free do match here; GCC cannot tell.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// Called only while a guarded static is not yet initialised: one first initialised during a
// render counts here. The real function is kept in an atomic, since a local static would come
// back here.
using GuardAcquire = int (*)(long long*);
std::atomic<GuardAcquire> real_guard_acquire{nullptr};
extern "C" int __cxa_guard_acquire(long long* g) {
  GuardAcquire real = real_guard_acquire.load(std::memory_order_relaxed);
  if (real == nullptr) {
    real = reinterpret_cast<GuardAcquire>(dlsym(RTLD_NEXT, "__cxa_guard_acquire"));
    real_guard_acquire.store(real, std::memory_order_relaxed);
  }
  if (counting_guards) ++guards;
  return real(g);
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

TEST(Rendering, AtFullLoadAllocatesNothingLocksOnlyToPublishTheVisualizerAndGuardsNoStatic) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator and the lock functions";
#endif
  Result<AudioWorkerPtr> made = audio_worker_new_offline(48000.0f);
  ASSERT_TRUE(made.ok()) << made.error();
  AudioWorker& w = *made.value();
  fill_everything(w);
  counting_guards = true;
  audio_worker_render_block(w);  // the first block may touch memory the set-up left cold

  constexpr int kBlocks = 375;  // 2 s at 48 kHz
  counting = true;
  for (int b = 0; b < kBlocks; ++b) audio_worker_render_block(w);
  counting = false;
  counting_guards = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(guards, 0);
  // One publication per 20 ms of audio at the most: 100 in 2 s.
  EXPECT_LE(locks, 101);
}
