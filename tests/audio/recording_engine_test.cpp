// Recording driven through the worker: messages drained between blocks, capture per frame.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "audio/stats.h"
#include "audio/worker.h"
#include "support/reservation.h"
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

// Thread id to name, for every thread of this process.
std::map<std::string, std::string> thread_names() {
  std::map<std::string, std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string name = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[e->d_name] = name;
  }
  closedir(d);
  return out;
}

// A start as the command posts it, `path` reserved for it.
EngineMessage start_message(float seconds, const std::string& path) {
  EngineMessage m = engine_message(MessageKind::StartRecording, seconds);
  m.text = path;
  m.recording = reserve_recording(path);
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
  // The worker first fills its look-ahead; the capture should start after that.
  ASSERT_TRUE(wait_until([] { return engine_stats().render_frame.load() == 24064u; }));

  // The capture starts once the first look-ahead is rendered, so it cannot end before the move.
  ASSERT_TRUE(wait_until([] { return engine_stats().render_frame.load() == 24064u; }));
  const std::string path = make_test_dir("recw") + "/across.wav";
  ASSERT_TRUE(post_engine_message(start_message(1.0f, path)).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // taken within a 1 ms turn
  // The 48 kHz device takes 24,000 frames and the worker renders 24,064 into the capture; then
  // the 44.1 kHz device's empty ring gets 24,064 more, past the capture's 48,000.
  ASSERT_TRUE(virtual_audio_pump(a, 50));
  ASSERT_TRUE(wait_until([] { return engine_stats().render_frame.load() == 48128u; }));
  virtual_audio_set_default(b);
  const std::string wav = finished_wav(path);
  ASSERT_EQ(wav.size(), 192044u);
  EXPECT_EQ(u32_at(wav, 24), 44100u);
  EXPECT_EQ(u32_at(wav, 28), 44100u * 4);
}

TEST(RecordingThroughTheWorker, TheWriterThreadCarriesTheProcessNameNotTheWorkers) {
  use_private_tmpdir();
  audio_output_select(virtual_audio_backend());
  virtual_audio_reset();
  VirtualDeviceSpec spec;
  spec.pace = VirtualPace::Manual;
  virtual_audio_add_device(spec);
  ASSERT_TRUE(start_engine().ok());
  ASSERT_TRUE(wait_until([] { return count_threads_named("synth-audio-worker") == 1; }));
  std::string process = read_file("/proc/self/comm");
  process.pop_back();
  ASSERT_NE(process.rfind("synth-", 0), 0u) << process;

  // A writer whose log line meets a full pipe on standard error waits there until the pipe is
  // read, so it can be looked at. Its line: the file was deleted during the recording. The
  // worker's last start line must be out first, or the worker would wait there instead.
  ASSERT_TRUE(wait_until([] {
    return read_file(engine_log_path()).find("engine started, default device") != std::string::npos;
  }));
  const std::string path = make_test_dir("recw") + "/writer.wav";
  EngineMessage start = start_message(1.0f, path);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int err_pipe[2];
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string fill(4096, 'x');
  while (::write(err_pipe[1], fill.data(), fill.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(err_pipe[1], F_SETFL, 0), 0);  // a write now waits for room
  std::fflush(stderr);
  const int saved_err = ::dup(STDERR_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  const std::map<std::string, std::string> before = thread_names();
  const bool posted = post_engine_message(std::move(start)).ok() &&
                      post_engine_message(engine_message(MessageKind::StopRecording)).ok();

  std::map<std::string, std::string> writers;
  const bool named =
      posted && wait_until(
                    [&] {
                      writers.clear();
                      for (const auto& [tid, name] : thread_names())
                        if (before.count(tid) == 0) writers[tid] = name;
                      return writers.size() == 1 && writers.begin()->second == process;
                    },
                    std::chrono::seconds(5));
  // Reads the pipe until the writer's line has come through, which lets it go on to its end.
  // Standard error stays on the pipe until then: a writer seen before it reached its line (a
  // slow build) still writes it there.
  std::string said;
  const std::string line = "recording not written: '" + path + "' was deleted";
  ::fcntl(err_pipe[0], F_SETFL, 0);
  while (said.find(line) == std::string::npos) {
    pollfd p{err_pipe[0], POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(err_pipe[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
  }
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_err);
  ::close(err_pipe[0]);
  ::close(err_pipe[1]);
  ASSERT_TRUE(posted);
  ASSERT_EQ(writers.size(), 1u);
  EXPECT_TRUE(named) << "writer named '" << writers.begin()->second << "', process '" << process
                     << "'";
  EXPECT_EQ(count_threads_named("synth-audio-worker"), 1);
  EXPECT_NE(said.find(line), std::string::npos);
}
