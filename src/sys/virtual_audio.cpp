// The `virtual` audio output backend. A table of simulated devices under one lock; each
// stream runs its own callback thread, which takes the table's lock only to store what it
// played, never around the data callback.
#include "sys/virtual_audio.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sys/thread_name.h"

// One open stream. The fields above the mutex are set before the thread starts and then stay
// fixed; m guards the flags, pump counters and error queue below it. It is never held together
// with the table's lock.
struct AudioStream {
  std::string device_id;
  OutputConfig config;
  StreamCallbacks callbacks;
  VirtualPace pace = VirtualPace::Realtime;
  std::uint32_t period_frames = 480;

  std::mutex m;
  std::condition_variable cv;
  bool playing = false;
  bool stop = false;
  // Running totals since the stream was built, not a backlog; pump_done advances only at Manual
  // pace.
  long pump_requested = 0;
  long pump_done = 0;
  std::deque<std::string> errors;
  std::thread thread;
};

namespace {

struct Device {
  VirtualDeviceSpec spec;
  // Not owned, in the order they were built; v_drop takes a stream out before deleting it.
  std::vector<AudioStream*> streams;
  std::deque<float> played;
  // Also counts frames already discarded from played.
  std::uint64_t frames_played = 0;
  int config_requests = 0;
};

struct Table {
  std::mutex m;
  std::map<std::string, Device> devices;
  std::optional<std::string> default_id;
  // Survives a reset, so ids are not reused and a stream from before it cannot store into a new
  // device.
  std::uint64_t next_id = 1;
};

// Never destroyed: stream threads of a detached engine may still use it while the process exits.
Table& table() {
  static Table* t = new Table;
  return *t;
}

void store_played(AudioStream* s, const float* data, std::size_t samples) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(s->device_id);
  // A reset can forget the device while its stream runs on.
  if (it == t.devices.end()) return;
  Device& d = it->second;
  d.frames_played += samples / s->config.channels;
  // Samples are interleaved: keeping 100 stereo frames makes a cap of 200 samples, and the oldest
  // go first. With a cap of 0 frames are counted but not stored.
  const std::size_t cap = d.spec.keep_played_frames * s->config.channels;
  if (cap == 0) return;
  d.played.insert(d.played.end(), data, data + samples);
  while (d.played.size() > cap) d.played.pop_front();
}

// Each turn waits as the pace demands, then does at most one thing: stop, deliver one error, or
// run one period. Stop is checked first, so errors still queued at a drop are discarded; errors
// come before audio. Both callbacks run with no lock held.
void stream_thread(AudioStream* s) {
  set_current_thread_name("virtual-audio");
  std::vector<float> buffer(static_cast<std::size_t>(s->period_frames) * s->config.channels);
  // 480 frames at 48000 Hz give 10,000,000 ns, which is 10 ms.
  const auto period = std::chrono::nanoseconds(
      static_cast<std::int64_t>(1e9 * s->period_frames / s->config.sample_rate));
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    std::string error;
    bool run_period = false;
    {
      std::unique_lock<std::mutex> lk(s->m);
      if (s->pace == VirtualPace::Manual) {
        s->cv.wait(lk, [&] {
          return s->stop || !s->errors.empty() || (s->playing && s->pump_requested > s->pump_done);
        });
      } else if (s->pace == VirtualPace::Realtime) {
        // Playing is not part of this condition: a Realtime stream notices v_play when its current
        // deadline passes.
        s->cv.wait_until(lk, next, [&] { return s->stop || !s->errors.empty(); });
      } else {
        s->cv.wait(lk, [&] { return s->stop || !s->errors.empty() || s->playing; });
      }
      if (s->stop) return;
      if (!s->errors.empty()) {
        error = std::move(s->errors.front());
        s->errors.pop_front();
      } else if (s->playing) {
        run_period = s->pace != VirtualPace::Realtime || std::chrono::steady_clock::now() >= next;
      } else if (s->pace == VirtualPace::Realtime) {
        // While not playing, the deadline keeps moving ahead, so play does not set off a burst of
        // missed periods.
        next = std::chrono::steady_clock::now() + period;
      }
    }
    if (!error.empty()) {
      if (s->callbacks.error) s->callbacks.error(error);
      continue;
    }
    if (!run_period) continue;
    // Whatever the callback leaves unwritten plays as silence, not as the previous period.
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    s->callbacks.data(buffer.data(), buffer.size());
    store_played(s, buffer.data(), buffer.size());
    if (s->pace == VirtualPace::Realtime) {
      // Counting from the old deadline and not from now avoids drift; after a late callback the
      // next periods run at once until caught up.
      next += period;
    } else if (s->pace == VirtualPace::Fast) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    } else if (s->pace == VirtualPace::Manual) {
      std::lock_guard<std::mutex> lk(s->m);
      // Counted after store_played, so when a pump returns its samples are already in the table.
      ++s->pump_done;
      s->cv.notify_all();
    }
  }
}

std::optional<AudioDevice> v_default_output_device() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  // The default may name a device that is not in the table, since virtual_audio_set_default does
  // not check the id.
  if (!t.default_id || !t.devices.count(*t.default_id)) return std::nullopt;
  return AudioDevice{*t.default_id};
}

Result<std::string> v_device_name(const AudioDevice& device) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(device.id);
  if (it == t.devices.end()) return Error{"device not found"};
  if (it->second.spec.name_unreadable) return Error{"device name unavailable"};
  return it->second.spec.name;
}

Result<OutputConfig> v_default_output_config(const AudioDevice& device) {
  VirtualDeviceSpec spec;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.devices.find(device.id);
    if (it == t.devices.end()) return Error{"device not found"};
    // A copy, so the delay below runs without the table lock and a later update does not alter
    // this answer.
    spec = it->second.spec;
    ++it->second.config_requests;
  }
  if (spec.config_delay.count() > 0) std::this_thread::sleep_for(spec.config_delay);
  if (!spec.config_error.empty()) return Error{spec.config_error};
  return OutputConfig{spec.channels, spec.sample_rate, spec.format};
}

Result<AudioStream*> v_build_output_stream(const AudioDevice& device, const OutputConfig& config,
                                           StreamCallbacks callbacks) {
  auto s = std::make_unique<AudioStream>();
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.devices.find(device.id);
    if (it == t.devices.end()) return Error{"device not found"};
    if (!it->second.spec.build_error.empty()) return Error{it->second.spec.build_error};
    s->pace = it->second.spec.pace;
    s->period_frames = it->second.spec.period_frames;
    it->second.streams.push_back(s.get());
  }
  s->device_id = device.id;
  s->config = config;
  s->callbacks = std::move(callbacks);
  // Started last, since the thread reads the fields above without a lock.
  s->thread = std::thread(stream_thread, s.get());
  return s.release();
}

Status v_play(AudioStream* s) {
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.devices.find(s->device_id);
    // A device no longer in the table raises no error, so its stream can still play.
    if (it != t.devices.end() && !it->second.spec.play_error.empty()) {
      return Error{it->second.spec.play_error};
    }
  }
  std::lock_guard<std::mutex> lk(s->m);
  s->playing = true;
  s->cv.notify_all();
  return ok_status();
}

// Must not run on the stream's own thread, which it joins. The join holds neither lock, since the
// thread may need both to finish its turn. Once it returns no callback can run, so the stream can
// leave the table and be deleted.
void v_drop(AudioStream* s) {
  {
    std::lock_guard<std::mutex> lk(s->m);
    s->stop = true;
    s->cv.notify_all();
  }
  if (s->thread.joinable()) s->thread.join();
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.devices.find(s->device_id);
    if (it != t.devices.end()) std::erase(it->second.streams, s);
  }
  delete s;
}

// A test sets up the devices it wants; an absent default needs no explanation.
std::string v_no_device_cause() { return {}; }

const AudioBackend kVirtual{"Virtual",         v_default_output_device, v_device_name,
                            v_default_output_config, v_build_output_stream, v_play, v_drop,
                            v_no_device_cause};

// Runs `f` on the device's newest open stream, outside the table lock.
template <class F>
bool with_open_stream(const std::string& id, F f) {
  AudioStream* s = nullptr;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    auto it = t.devices.find(id);
    if (it == t.devices.end() || it->second.streams.empty()) return false;
    s = it->second.streams.back();
  }
  // f may wait for the stream thread, as virtual_audio_pump does, and that thread needs the table
  // lock in store_played.
  f(s);
  return true;
}

}  // namespace

const AudioBackend& virtual_audio_backend() { return kVirtual; }

void virtual_audio_reset() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  // Streams still open are not stopped or freed here; each still needs its v_drop.
  t.devices.clear();
  t.default_id.reset();
}

std::string virtual_audio_add_device(const VirtualDeviceSpec& spec) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  const std::string id = "virtual-" + std::to_string(t.next_id++);
  t.devices[id].spec = spec;
  // A device added while no default is set becomes the default.
  if (!t.default_id) t.default_id = id;
  return id;
}

void virtual_audio_remove_device(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  if (it != t.devices.end() && it->second.streams.empty()) t.devices.erase(it);
  if (it != t.devices.end() && !it->second.streams.empty()) it->second.spec.name_unreadable = true;
  if (t.default_id == id) t.default_id.reset();
}

void virtual_audio_set_default(const std::optional<std::string>& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  t.default_id = id;
}

// Open streams keep the pace and period they were built with, but keep_played_frames and
// play_error are read from the table at each use and so change for them too.
void virtual_audio_update_device(const std::string& id, const VirtualDeviceSpec& spec) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  if (it != t.devices.end()) it->second.spec = spec;
}

int virtual_audio_config_requests(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  return it == t.devices.end() ? 0 : it->second.config_requests;
}

int virtual_audio_open_streams(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  return it == t.devices.end() ? 0 : static_cast<int>(it->second.streams.size());
}

// Blocks until the periods have run: with 3 requested so far and periods 2, the target is 5. The
// stream must have Manual pace and be playing, since otherwise pump_done does not advance. False
// means no stream was open.
bool virtual_audio_pump(const std::string& id, int periods) {
  return with_open_stream(id, [periods](AudioStream* s) {
    std::unique_lock<std::mutex> lk(s->m);
    const long target = s->pump_requested + periods;
    s->pump_requested = target;
    s->cv.notify_all();
    s->cv.wait(lk, [&] { return s->pump_done >= target || s->stop; });
  });
}

// Only queues the text; the stream thread calls the error callback, possibly after this has
// returned.
bool virtual_audio_raise_stream_error(const std::string& id, const std::string& text) {
  return with_open_stream(id, [&text](AudioStream* s) {
    std::lock_guard<std::mutex> lk(s->m);
    s->errors.push_back(text);
    s->cv.notify_all();
  });
}

// Copies the kept samples, oldest first; an unknown id looks the same as a device that has played
// nothing.
std::vector<float> virtual_audio_played(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  if (it == t.devices.end()) return {};
  return std::vector<float>(it->second.played.begin(), it->second.played.end());
}

std::uint64_t virtual_audio_frames_played(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.devices.find(id);
  return it == t.devices.end() ? 0 : it->second.frames_played;
}
