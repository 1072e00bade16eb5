// Helpers shared by the tests.
#pragma once

#include <cstdint>
#include <string>

// A fresh folder in this program's own test folder, which goes when the program ends. That
// folder is also the program's TMPDIR from its start on.
std::string make_test_dir(const std::string& prefix);
// Points TMPDIR (the engine log's folder) at a fresh folder of this process; call before the
// first engine start. Returns the folder.
std::string use_private_tmpdir();
// Root of the source tree: the one this program was built from, or QS_SOURCE_DIR when set.
std::string source_dir();

#include <chrono>
#include <functional>

// Polls `done` every millisecond until it holds or `timeout` passes; returns whether it held.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Sends this process's standard error to a file while it lives; `text()` reads what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  std::string path_;
  int saved_fd_ = -1;
};

// The whole content of a file ("" when missing).
std::string read_file(const std::string& path);
// Threads of this process whose name starts with `prefix` (Linux keeps 15 bytes of a name).
int count_threads_named(const std::string& prefix);

// The sizes a WAV file's header gives, beside the file's own size.
struct WavSizes {
  bool found = false;  // the file exists with a whole RIFF/WAVE header
  std::uint64_t file_bytes = 0;
  std::uint32_t riff = 0, data = 0;
  // The header tells the file's true length in whole 4-byte frames.
  bool consistent() const {
    return found && riff == file_bytes - 8 && data == file_bytes - 44 && data % 4 == 0;
  }
  std::uint64_t frames() const { return data / 4; }
};
WavSizes wav_sizes(const std::string& path);
