// Quitting: the user closes the program's real window while its page records. The program runs
// as it starts (the host, the dispatcher, the exit hook) in a child process, on a virtual
// output; its page starts the recording, and the window is closed as a user closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lib/run.h"
#include "support/test_env.h"
#include "sys/audio_output.h"
#include "sys/core_audio.h"
#include "sys/virtual_audio.h"

namespace {

namespace fs = std::filesystem;

std::int64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// What the child's page does, step by step, on the child's main loop. Files in `home` tell the
// test what happened: "answer" (the recording's path, or the page's error) and "closed" (the
// monotonic time of the close).
struct Child {
  std::string home;
  GtkWindow* window = nullptr;
  bool asked = false;
};

GtkWindow* main_window() {
  GList* all = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* w = all; w != nullptr; w = w->next) {
    auto* window = GTK_WINDOW(w->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
        g_strcmp0(gtk_window_get_title(window), "Quenvar Synth") == 0 &&
        WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window))))
      found = window;
  }
  g_list_free(all);
  return found;
}

void close_window(Child* c) {
  std::ofstream(c->home + "/closed") << monotonic_ns();
  gtk_window_close(c->window);  // as the window's close button does
}

void on_recording_started(GObject* view, GAsyncResult* result, gpointer data) {
  auto* c = static_cast<Child*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  char* text = value ? jsc_value_to_string(value) : nullptr;
  std::ofstream(c->home + "/answer") << (text ? text : error ? error->message : "no answer");
  g_free(text);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  // Some captured audio first; the recording itself would run for 10 s.
  g_timeout_add(
      1500,
      [](gpointer d) -> gboolean {
        close_window(static_cast<Child*>(d));
        return G_SOURCE_REMOVE;
      },
      c);
}

gboolean drive(gpointer data) {
  auto* c = static_cast<Child*>(data);
  c->window = main_window();
  if (c->window == nullptr) return G_SOURCE_CONTINUE;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(c->window)));
  if (webkit_web_view_is_loading(view) ||
      g_strcmp0(webkit_web_view_get_uri(view), "app://localhost/index.html") != 0)
    return G_SOURCE_CONTINUE;
  const char* script = R"JS(
    const core = window.__QUENVAR_HOST__.core;
    await core.invoke("start_native_engine");
    return await core.invoke("native_start_recording", {durationSec: 10});
  )JS";
  webkit_web_view_call_async_javascript_function(view, script, -1, nullptr, nullptr, nullptr,
                                                 nullptr, on_recording_started, c);
  return G_SOURCE_REMOVE;
}

[[noreturn]] void run_program(const std::string& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("TMPDIR", (home + "/tmp").c_str(), 1);
  fs::create_directories(home + "/tmp");
  const int err = ::open((home + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(err, STDERR_FILENO);
  ::close(err);
  audio_output_select(virtual_audio_backend());
  core_audio_select(virtual_core_audio_binding());
  VirtualDeviceSpec spec;
  spec.name = "Virtual Output";
  spec.keep_played_frames = 0;
  virtual_audio_add_device(spec);
  static Child child{home};
  g_timeout_add(50, drive, &child);
  run();
}

// The recording running when the window closes is written with what it captured, its header
// true to its size; no empty file is left, and the program ends at once, not after the
// recording's 10 s.
TEST(Quit, ClosingTheWindowDuringARecordingWritesWhatWasCaptured) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display (run under xvfb-run -a)";
  const std::string home = make_test_dir("qs-quit");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) run_program(home);  // this process has no other thread to fork with

  int status = 0;
  const bool ended =
      wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120));
  const std::int64_t exited = monotonic_ns();
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string err = read_file(home + "/stderr.txt");
  ASSERT_TRUE(ended) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << err;

  const std::string answer = read_file(home + "/answer");
  const fs::path folder = fs::path(home) / "Documents" / "Quenvar Synth";
  ASSERT_EQ(fs::path(answer).parent_path(), folder) << answer << "\n" << err;
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().string());
  EXPECT_EQ(files, std::vector<std::string>{answer});
  const WavSizes w = wav_sizes(answer);
  EXPECT_TRUE(w.consistent()) << w.file_bytes << " bytes, RIFF " << w.riff << ", data " << w.data;
  // About the 1.5 s before the close, at 48 kHz; far from the 10 s asked for.
  EXPECT_GT(w.frames(), 24000u);
  EXPECT_LT(w.frames(), 480000u);
  EXPECT_EQ(err.find("] recording"), std::string::npos) << err;

  const std::int64_t closed = std::stoll("0" + read_file(home + "/closed"));
  EXPECT_LT(exited - closed, 5'000'000'000) << "the program should end as soon as it is written";
}

}  // namespace
