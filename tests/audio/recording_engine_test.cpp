// Recording driven through the worker: messages drained between blocks, capture per frame.
#include <gtest/gtest.h>

#include "audio/engine.h"
#include "audio/stats.h"
#include "audio/worker.h"
#include "support/test_env.h"
#include "sys/virtual_audio.h"

namespace {

std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The file once its writer has put the final sizes into the header.
std::string finished_wav(const std::string& path) {
  std::string b;
  wait_until(
      [&] {
        b = read_file(path);
        return b.size() >= 44 && u32_at(b, 4) == b.size() - 8;
      },
      std::chrono::seconds(20));
  return b;
}

EngineMessage start_message(float seconds, const std::string& path) {
  EngineMessage m = engine_message(MessageKind::StartRecording, seconds);
  m.text = path;
  return m;
}

}  // namespace

TEST(RecordingThroughTheWorker, StartAndStopInOneDrainGiveAnEmptyFileAndOneSecondGivesAFullOne) {
  use_private_tmpdir();
  const std::string dir = make_test_dir("recw");
  Result<AudioWorkerPtr> made = audio_worker_new_offline(48000.0f);
  ASSERT_TRUE(made.ok()) << made.error();
  AudioWorker& w = *made.value();

  EngineMessage start = start_message(5.0f, dir + "/empty.wav");
  EngineMessage stop = engine_message(MessageKind::StopRecording);
  audio_worker_handle(w, start);
  audio_worker_handle(w, stop);
  const std::string empty = finished_wav(dir + "/empty.wav");
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 40), 0u);

  EngineMessage second = start_message(1.0f, dir + "/one.wav");
  audio_worker_handle(w, second);
  for (int block = 0; block < 188; ++block) audio_worker_render_block(w);  // 48,128 frames
  const std::string one = finished_wav(dir + "/one.wav");
  EXPECT_EQ(one.size(), 192044u);
  EXPECT_EQ(u32_at(one, 24), 48000u);
}

TEST(RecordingThroughTheWorker, ACaptureKeepsGoingAcrossADeviceRebuildAndCarriesTheNewRate) {
  use_private_tmpdir();
  audio_output_select(virtual_audio_backend());
  virtual_audio_reset();
  VirtualDeviceSpec spec;
  spec.pace = VirtualPace::Manual;
  const std::string a = virtual_audio_add_device(spec);
  spec.name = "Headphones_B";
  spec.sample_rate = 44100;
  const std::string b = virtual_audio_add_device(spec);
  ASSERT_TRUE(start_engine().ok());

  // The capture starts once the first look-ahead is rendered, so it cannot end before the move.
  ASSERT_TRUE(wait_until([] { return engine_stats().render_frame.load() == 24064u; }));
  const std::string path = make_test_dir("recw") + "/across.wav";
  ASSERT_TRUE(post_engine_message(start_message(1.0f, path)).ok());
  // Let the 48 kHz device take 0.6 s, then move to the 44.1 kHz one, whose empty ring
  // the worker fills past the end of the capture.
  ASSERT_TRUE(virtual_audio_pump(a, 60));
  virtual_audio_set_default(b);
  const std::string wav = finished_wav(path);
  ASSERT_EQ(wav.size(), 192044u);
  EXPECT_EQ(u32_at(wav, 24), 44100u);
  EXPECT_EQ(u32_at(wav, 28), 44100u * 4);
}
