/*
 * Runs a private PulseAudio server and its command-line clients as child processes, and measures
 * the sound they record. Preparing sets PULSE_SERVER in this process; pactl, the players, the
 * recorders and the libpulse connection inherit or read it, so it comes before them. Children
 * start through one fork-and-exec helper and end through one signal-and-wait helper; the server
 * and recording structs hold pid -1 once their child is reaped. Stopping a recording yields
 * interleaved samples, which the frequency and level functions cut down to one channel's loud part
 * before measuring.
 */
#include "support/pulse_server.h"

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/test_env.h"

extern char** environ;

namespace {

bool on_path(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs `argv` with the process's environment plus `extra` (NAME=value) minus names in `drop`,
// its output into `out` (or nowhere). Returns the pid, or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
            const std::vector<std::string>& drop, const std::string& out = "/dev/null") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // Names are compared, not whole entries, so an inherited variable that `extra` sets again is
    // left out and the child sees a single value for it.
    const std::string name = entry.substr(0, entry.find('='));
    bool keep = true;
    for (const auto& d : drop) keep = keep && d != name;
    for (const auto& x : extra) keep = keep && x.substr(0, x.find('=')) != name;
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // exec wants writable, null-terminated arrays, so the strings are copied. All of it is built
  // before the fork because the child must not allocate.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // fork rather than posix_spawn: the child asks to be ended with this process, so a test
  // that crashes leaves no server behind. Only async-signal-safe calls between fork and exec.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, so a child started from a short-lived
    // thread ends with that thread.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before prctl took effect, no signal would ever come; the changed parent
    // pid shows that case.
    if (getppid() != parent) _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open("/dev/null", O_WRONLY);
    if (in < 0 || o < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(err, 2);
    execvpe(argp[0], argp.data(), envp.data());
    // A failed exec is not seen by the caller of spawn, which already has a pid; it shows only as
    // a child that ended with status 127.
    _exit(127);
  }
  return pid;
}

bool running(pid_t pid) {
  int status = 0;
  // waitpid answers 0 only while the child lives. Once it has ended, this very call reaps it, so
  // the pid must not be signalled afterwards.
  return pid > 0 && waitpid(pid, &status, WNOHANG) == 0;
}

void end_child(pid_t pid, int sig) {
  // kill with 0 or -1 would reach this process's group or every process it may signal, so the "no
  // child" value has to stop here.
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
}

// The frames of one channel between the first and the last sample louder than `floor`.
std::vector<float> loud_span(const std::vector<float>& interleaved, std::uint16_t channels,
                             std::uint16_t channel, float floor) {
  std::vector<float> mono;
  for (std::size_t i = channel; i < interleaved.size(); i += channels)
    mono.push_back(interleaved[i]);
  // `first` at mono.size() means nothing loud yet. With levels 0, 0.2, 0, -0.3, 0 and floor 0.05,
  // first is 1 and last is 3: three samples, the quiet middle one included. A single loud sample
  // gives an empty span.
  std::size_t first = mono.size(), last = 0;
  for (std::size_t i = 0; i < mono.size(); ++i) {
    if (std::fabs(mono[i]) > floor) {
      if (first == mono.size()) first = i;
      last = i;
    }
  }
  if (first >= last) return {};
  return std::vector<float>(mono.begin() + static_cast<std::ptrdiff_t>(first),
                            mono.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

}  // namespace

bool pulse_test_server_available() {
  // QS_NO_PULSE counts as set whatever its value, even an empty one.
  return std::getenv("QS_NO_PULSE") == nullptr && on_path("pulseaudio") && on_path("pactl");
}

PulseTestServer pulse_test_server_prepare() {
  PulseTestServer s;
  s.dir = make_test_dir("qs-pulse");
  std::filesystem::create_directories(s.dir + "/pulse");
  std::filesystem::create_directories(s.dir + "/pulse-state");
  s.socket = s.dir + "/pulse/native";
  setenv("PULSE_SERVER", ("unix:" + s.socket).c_str(), 1);
  return s;
}

bool pulse_test_server_start(PulseTestServer& s) {
  if (running(s.pid)) return true;
  std::filesystem::remove(s.socket);
  s.pid = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--use-pid-file=no", "--log-target=file:" + s.dir + "/pa.log", "-L",
                 "module-native-protocol-unix auth-anonymous=1 socket=" + s.socket, "-L",
                 "module-null-sink sink_name=a rate=48000 channels=2 "
                 "sink_properties=device.description=Speakers_A",
                 "-L",
                 "module-null-sink sink_name=b rate=44100 channels=2 "
                 "sink_properties=device.description=Headphones_B"},
                {"XDG_RUNTIME_DIR=" + s.dir, "PULSE_RUNTIME_PATH=" + s.dir + "/pulse",
                 "PULSE_STATE_PATH=" + s.dir + "/pulse-state"},
                {"PULSE_SERVER"});
  if (s.pid < 0) return false;
  // Up to 100 tries with 50 ms between them: about 5 s plus the time pactl itself takes.
  for (int i = 0; i < 100; ++i) {
    if (!running(s.pid)) {
      // running() has just reaped the child, so its pid is forgotten.
      s.pid = -1;
      return false;
    }
    if (pactl("info")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server still runs but never answered; its pid is kept so that a stop can end it.
  return false;
}

void pulse_test_server_stop(PulseTestServer& s) {
  end_child(s.pid, SIGTERM);
  s.pid = -1;
}

void pulse_test_server_remove(PulseTestServer& s) {
  pulse_test_server_stop(s);
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir);
  s.dir.clear();
}

std::optional<std::string> pactl(const std::string& args) {
  const std::string cmd = "pactl " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = pclose(p);
  // A command that succeeds without output gives an empty string, which callers can tell from the
  // nullopt of a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

pid_t pulse_play_silence(const std::string& sink, std::uint32_t rate) {
  // /dev/zero has no end, so the stream plays until pulse_child_stop ends it.
  return spawn({"pacat", "-d", sink, "--format=s16le", "--channels=2",
                "--rate=" + std::to_string(rate), "--latency-msec=20", "/dev/zero"},
               {}, {});
}

void pulse_child_stop(pid_t pid) {
  end_child(pid, SIGTERM);
}

MonitorRecording monitor_recording_start(const std::string& sink, std::uint32_t rate,
                                         const std::string& path) {
  MonitorRecording rec;
  rec.path = path;
  rec.rate = rate;
  rec.pid = spawn({"parec", "-d", sink + ".monitor", "--latency-msec=20", "--format=float32le",
                   "--rate=" + std::to_string(rate), "--channels=2", "--raw", path},
                  {}, {});
  return rec;
}

std::vector<float> monitor_recording_stop(MonitorRecording& rec) {
  // parec has to be gone before the file is read, so that nothing is still being added.
  end_child(rec.pid, SIGINT);
  rec.pid = -1;
  std::ifstream in(rec.path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The division drops an incomplete last sample: 10 bytes give 2 floats, and only 8 bytes are
  // copied.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

double tone_frequency(const std::vector<float>& interleaved, std::uint16_t channels,
                      std::uint16_t channel, std::uint32_t rate, float floor) {
  const std::vector<float> x = loud_span(interleaved, channels, channel, floor);
  // Periods between rising zero crossings placed between samples; the median ignores the odd
  // gap a busy machine leaves in a recording.
  std::vector<double> periods;
  double previous = -1.0;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // Linear interpolation: -0.1 followed by 0.3 puts the crossing 0.25 of a sample after i - 1.
      // The divisor is below zero here, since the earlier sample is negative and the later one is
      // not.
      const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (previous >= 0.0) periods.push_back(at - previous);
      previous = at;
    }
  }
  // One crossing alone makes no period; two are needed for a result.
  if (periods.empty()) return 0.0;
  std::nth_element(periods.begin(),
                   periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2),
                   periods.end());
  // Samples per second over samples per period: 48000 / 48 is 1000 Hz.
  return rate / periods[periods.size() / 2];
}

double tone_rms(const std::vector<float>& interleaved, std::uint16_t channels,
                std::uint16_t channel, float floor) {
  // Silence around the tone would lower the mean, so it is cut off first. A sine of amplitude 0.5
  // gives about 0.354.
  const std::vector<float> x = loud_span(interleaved, channels, channel, floor);
  if (x.empty()) return 0.0;
  double sum = 0.0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

namespace {

// Written by the callback, which runs inside pa_mainloop_iterate on the calling thread, so no lock
// is needed.
struct KillState {
  bool done = false;
  bool ok = false;
};

void on_kill_done(pa_context*, int success, void* userdata) {
  auto* k = static_cast<KillState*>(userdata);
  k->ok = success != 0;
  k->done = true;
}

}  // namespace

bool pulse_kill_sink_input(std::uint32_t index) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "qs-test-kill");
  KillState kill;
  bool asked = false;
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    // The limit counts rounds of events, not time, as each iterate call may block until something
    // happens.
    for (int i = 0; i < 2000 && !kill.done; ++i) {
      const pa_context_state_t st = pa_context_get_state(ctx);
      if (!PA_CONTEXT_IS_GOOD(st)) break;
      // The context stays ready while the reply is awaited; `asked` keeps later rounds from
      // sending the request again.
      if (st == PA_CONTEXT_READY && !asked) {
        pa_operation* op = pa_context_kill_sink_input(ctx, index, on_kill_done, &kill);
        if (op == nullptr) break;
        // This gives up only our reference; the callback still comes.
        pa_operation_unref(op);
        asked = true;
      }
      pa_mainloop_iterate(loop, 1, nullptr);
    }
  }
  pa_context_disconnect(ctx);
  pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return kill.ok;
}

// libpulse is not built with the thread sanitizer and guards its shared free lists with
// atomics the sanitizer cannot see; its own memory accesses are ignored, its locks still count.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}
