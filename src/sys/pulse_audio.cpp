// The `pulse` audio output backend over libpulse.
// One threaded main loop and one context per process, connected on first use and again after
// the server went away, so a question asked once the server is up finds it. Device questions,
// builds, plays and drops run on the caller's thread (worker, watchdog), one at a time, under the
// main loop's lock; the callbacks of every stream run on the main loop's own thread.
#include <pulse/pulseaudio.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "sys/audio_output.h"
#include "sys/sound_server.h"

struct AudioStream {
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  StreamCallbacks callbacks;
  std::size_t frame_bytes = 0;
  bool ready = false;    // failures before this are build errors, after it stream errors
  bool playing = false;  // until play, requests are answered with silence
};

namespace {

// About 20 ms: the server then asks for a few ms every few ms.
constexpr pa_usec_t kTargetLatencyUsec = 20 * PA_USEC_PER_MSEC;
// A server that stops answering must not hang the worker or the watchdog.
constexpr pa_usec_t kReplyTimeoutUsec = 3 * PA_USEC_PER_SEC;

struct Client {
  std::mutex calls;  // one caller-side operation at a time; taken before the loop lock
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
};

// Lives for the whole process: streams and the watchdog may use it until the process ends.
Client& client() {
  static Client* c = [] {
    auto* made = new Client;
    made->loop = pa_threaded_mainloop_new();
    if (made->loop != nullptr) {
      pa_threaded_mainloop_set_name(made->loop, "synth-pulse");
      if (pa_threaded_mainloop_start(made->loop) < 0) {
        pa_threaded_mainloop_free(made->loop);
        made->loop = nullptr;
      }
    }
    return made;
  }();
  return *c;
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void signal_loop(pa_threaded_mainloop* loop) {
  pa_threaded_mainloop_signal(loop, 0);
}

struct Timer {
  pa_threaded_mainloop* loop;
  bool expired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* t = static_cast<Timer*>(userdata);
  t->expired = true;
  signal_loop(t->loop);
}

// Loop lock held. Waits until `done` holds or the reply time-out passed; returns `done()`.
template <class Done>
bool wait_for(pa_threaded_mainloop* loop, pa_context* context, Done done) {
  if (done()) return true;
  Timer timer{loop};
  pa_time_event* ev =
      pa_context_rttime_new(context, pa_rtclock_now() + kReplyTimeoutUsec, on_timer, &timer);
  if (ev == nullptr) return done();
  while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop);
  pa_threaded_mainloop_get_api(loop)->time_free(ev);
  return done();
}

void on_context_state(pa_context*, void* userdata) {
  signal_loop(static_cast<pa_threaded_mainloop*>(userdata));
}

void forget_context(Client& c) {
  pa_context_set_state_callback(c.context, nullptr, nullptr);
  pa_context_disconnect(c.context);
  pa_context_unref(c.context);  // streams still on it keep their own reference
  c.context = nullptr;
}

// Both locks held. The connected context; connects first when there is none or the server
// went away since.
Result<pa_context*> ready_context(Client& c) {
  if (c.loop == nullptr) return Error{pa_strerror(PA_ERR_INTERNAL)};
  if (c.context != nullptr && pa_context_get_state(c.context) == PA_CONTEXT_READY) {
    return c.context;
  }
  if (c.context != nullptr) forget_context(c);

  c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), "Quenvar Synth");
  if (c.context == nullptr) return Error{pa_strerror(PA_ERR_INTERNAL)};
  pa_context_set_state_callback(c.context, on_context_state, c.loop);
  // No autospawn: the user's session owns the sound server; we only ask again later.
  if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    Error e{pa_strerror(pa_context_errno(c.context))};
    forget_context(c);
    return e;
  }
  pa_context* ctx = c.context;
  const bool settled = wait_for(c.loop, ctx, [ctx] {
    const pa_context_state_t s = pa_context_get_state(ctx);
    return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
  });
  if (settled && pa_context_get_state(ctx) == PA_CONTEXT_READY) return ctx;
  Error e{pa_strerror(settled ? pa_context_errno(ctx) : PA_ERR_TIMEOUT)};
  forget_context(c);
  return e;
}

void on_operation_state(pa_operation*, void* userdata) {
  signal_loop(static_cast<pa_threaded_mainloop*>(userdata));
}

std::string context_error(pa_context* ctx) {
  return pa_strerror(pa_context_errno(ctx));
}

// Both locks held. Waits for the reply of `op` (its callback has run when this succeeds).
Status finish_operation(Client& c, pa_context* ctx, pa_operation* op) {
  if (op == nullptr) return Error{context_error(ctx)};
  pa_operation_set_state_callback(op, on_operation_state, c.loop);
  const bool settled =
      wait_for(c.loop, ctx, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  if (!settled) pa_operation_cancel(op);
  const bool done = settled && pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(op, nullptr, nullptr);
  pa_operation_unref(op);
  if (done) return ok_status();
  return Error{settled ? context_error(ctx) : pa_strerror(PA_ERR_TIMEOUT)};
}

struct ServerReply {
  std::string default_sink;
};

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* r = static_cast<ServerReply*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr)
    r->default_sink = info->default_sink_name;
}

struct SinkReply {
  bool found = false;
  std::string description;
  pa_sample_spec spec{};
  bool want_properties = false;  // only the exclusive output's question needs them
  SinkProperties properties;
};

void copy_properties(const pa_proplist* list, SinkProperties& out) {
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out.emplace(key, value);
  }
}

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  if (eol != 0 || info == nullptr) return;
  auto* r = static_cast<SinkReply*>(userdata);
  r->found = true;
  r->description = info->description != nullptr ? info->description : info->name;
  r->spec = info->sample_spec;
  if (r->want_properties && info->proplist != nullptr) copy_properties(info->proplist, r->properties);
}

// Both locks held. The sink's current description and format; never cached, since a sink can
// change its rate or be replaced under the same name.
Result<SinkReply> sink_info(Client& c, pa_context* ctx, const std::string& sink,
                            bool want_properties = false) {
  SinkReply reply;
  reply.want_properties = want_properties;
  pa_operation* op = pa_context_get_sink_info_by_name(ctx, sink.c_str(), on_sink_info, &reply);
  Status answered = finish_operation(c, ctx, op);
  if (!answered) return Error{std::move(answered).error()};
  if (!reply.found) return Error{pa_strerror(PA_ERR_NOENTITY)};
  return reply;
}

// The device questions and stream operations are made by the worker and the watchdog; the
// stream callbacks must never make them (they would wait on their own thread).
bool on_loop_thread(const Client& c) {
  return c.loop != nullptr && pa_threaded_mainloop_in_thread(c.loop) != 0;
}

// Where the client looked for a server: PULSE_SERVER when set, else the session's socket in
// the runtime folder (then the system-wide one), as libpulse tries them.
std::string servers_tried() {
  if (const char* s = std::getenv("PULSE_SERVER"); s != nullptr && *s != '\0') {
    return fmt::format("PULSE_SERVER={}", s);
  }
  std::string session = "the session socket in the user's runtime folder";
  if (const char* p = std::getenv("PULSE_RUNTIME_PATH"); p != nullptr && *p != '\0') {
    session = fmt::format("{}/native", p);
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') {
    session = fmt::format("{}/pulse/native", x);
  }
  return fmt::format("{} and the system socket /var/run/pulse/native (PULSE_SERVER is not set)",
                     session);
}

// Why the calling thread's last default-device question found none. Per thread, so the
// watchdog's polling never overwrites what the worker is about to report.
thread_local std::string t_no_device_cause;

// Both locks held. The default sink, or the reason there is none in t_no_device_cause.
std::optional<AudioDevice> find_default_device(Client& c) {
  Result<pa_context*> ctx = ready_context(c);
  if (!ctx) {
    t_no_device_cause = fmt::format("PulseAudio server could not be reached ({}) at {}",
                                    ctx.error(), servers_tried());
    return std::nullopt;
  }
  const char* at = pa_context_get_server(ctx.value());
  const std::string server = at != nullptr ? at : servers_tried();
  ServerReply reply;
  if (Status answered = finish_operation(
          c, ctx.value(), pa_context_get_server_info(ctx.value(), on_server_info, &reply));
      !answered) {
    t_no_device_cause =
        fmt::format("PulseAudio server at {} did not answer ({})", server, answered.error());
    return std::nullopt;
  }
  if (reply.default_sink.empty()) {
    t_no_device_cause = fmt::format("PulseAudio server at {} has no output sink", server);
    return std::nullopt;
  }
  // The server may still name a sink that just went away.
  if (Result<SinkReply> sink = sink_info(c, ctx.value(), reply.default_sink); !sink) {
    t_no_device_cause =
        sink.error() == pa_strerror(PA_ERR_NOENTITY)
            ? fmt::format("PulseAudio server at {} has no output sink", server)
            : fmt::format("PulseAudio server at {} did not describe its default sink '{}' ({})",
                          server, reply.default_sink, sink.error());
    return std::nullopt;
  }
  return AudioDevice{reply.default_sink};
}

std::optional<AudioDevice> pulse_default_output_device() {
  t_no_device_cause.clear();
  Client& c = client();
  if (on_loop_thread(c)) return std::nullopt;
  std::lock_guard calls(c.calls);
  if (c.loop == nullptr) {
    t_no_device_cause = "PulseAudio client could not start its main loop";
    return std::nullopt;
  }
  LoopLock lock(c.loop);
  return find_default_device(c);
}

// Both locks held.
Result<std::optional<DefaultSink>> ask_default_sink(Client& c) {
  Result<pa_context*> ctx = ready_context(c);
  if (!ctx) return Error{fmt::format("no sound server reachable ({})", ctx.error())};
  ServerReply reply;
  if (Status answered = finish_operation(
          c, ctx.value(), pa_context_get_server_info(ctx.value(), on_server_info, &reply));
      !answered) {
    return Error{fmt::format("the sound server did not answer ({})", answered.error())};
  }
  if (reply.default_sink.empty()) return std::optional<DefaultSink>{};
  Result<SinkReply> sink = sink_info(c, ctx.value(), reply.default_sink, true);
  if (!sink) {
    // A default sink that went away between the two questions is no default sink.
    if (sink.error() == pa_strerror(PA_ERR_NOENTITY)) return std::optional<DefaultSink>{};
    return Error{fmt::format("the sound server did not describe its default sink '{}' ({})",
                             reply.default_sink, sink.error())};
  }
  return std::optional<DefaultSink>{DefaultSink{std::move(reply.default_sink),
                                                std::move(sink.value().description),
                                                std::move(sink.value().properties)}};
}

std::string pulse_no_device_cause() {
  return t_no_device_cause;
}

template <class T, class F>
Result<T> with_sink(const AudioDevice& device, F make) {
  Client& c = client();
  if (on_loop_thread(c)) return Error{pa_strerror(PA_ERR_BADSTATE)};
  std::lock_guard calls(c.calls);
  if (c.loop == nullptr) return Error{pa_strerror(PA_ERR_INTERNAL)};
  LoopLock lock(c.loop);
  Result<pa_context*> ctx = ready_context(c);
  if (!ctx) return Error{std::move(ctx).error()};
  Result<SinkReply> sink = sink_info(c, ctx.value(), device.id);
  if (!sink) return Error{std::move(sink).error()};
  return make(sink.value());
}

Result<std::string> pulse_device_name(const AudioDevice& device) {
  return with_sink<std::string>(device, [](const SinkReply& s) { return s.description; });
}

// The server takes float from every client and converts to the sink's own format.
Result<OutputConfig> pulse_default_output_config(const AudioDevice& device) {
  return with_sink<OutputConfig>(device, [](const SinkReply& s) {
    return OutputConfig{s.spec.channels, s.spec.rate, SampleFormat::F32};
  });
}

// Main loop thread. The server's request can exceed what one begin_write hands out (a tile of
// about 64 KiB), so keep writing until all of it is answered; an unanswered first request
// leaves the stream silently never starting.
void on_stream_write(pa_stream* st, std::size_t nbytes, void* userdata) noexcept {
  auto* s = static_cast<AudioStream*>(userdata);
  while (nbytes >= s->frame_bytes) {
    void* buf = nullptr;
    std::size_t n = nbytes;
    if (pa_stream_begin_write(st, &buf, &n) < 0 || buf == nullptr) return;
    n -= n % s->frame_bytes;
    if (n == 0) {
      pa_stream_cancel_write(st);
      return;
    }
    if (s->playing) {
      s->callbacks.data(static_cast<float*>(buf), n / sizeof(float));
    } else {
      std::memset(buf, 0, n);
    }
    if (pa_stream_write(st, buf, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    nbytes -= n < nbytes ? n : nbytes;
  }
}

// Main loop thread.
void on_stream_state(pa_stream* st, void* userdata) {
  auto* s = static_cast<AudioStream*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(st);
  if (state == PA_STREAM_READY) {
    s->ready = true;
  } else if (state == PA_STREAM_FAILED && s->ready && s->callbacks.error) {
    s->callbacks.error(pa_strerror(pa_context_errno(pa_stream_get_context(st))));
  }
  signal_loop(s->loop);
}

void on_stream_state_signal_only(pa_stream*, void* userdata) {
  signal_loop(static_cast<pa_threaded_mainloop*>(userdata));
}

// Loop lock held. Detaches our callbacks, disconnects and waits for the end, then releases the
// stream; afterwards the main loop cannot call into `s` any more.
void release_stream(Client& c, AudioStream* s) {
  pa_stream* st = s->stream;
  pa_stream_set_write_callback(st, nullptr, nullptr);
  pa_stream_set_state_callback(st, on_stream_state_signal_only, c.loop);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(st)) && pa_stream_disconnect(st) == 0 &&
      !on_loop_thread(c)) {
    pa_context* ctx = pa_stream_get_context(st);
    wait_for(c.loop, ctx, [st] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(st)); });
  }
  pa_stream_set_state_callback(st, nullptr, nullptr);
  pa_stream_unref(st);
  s->stream = nullptr;
}

Result<AudioStream*> pulse_build_output_stream(const AudioDevice& device,
                                               const OutputConfig& config,
                                               StreamCallbacks callbacks) {
  Client& c = client();
  if (on_loop_thread(c)) return Error{pa_strerror(PA_ERR_BADSTATE)};
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.sample_rate,
                            static_cast<std::uint8_t>(config.channels)};
  if (config.format != SampleFormat::F32 || config.channels > PA_CHANNELS_MAX ||
      !pa_sample_spec_valid(&spec) || !callbacks.data) {
    return Error{pa_strerror(PA_ERR_INVALID)};
  }
  std::lock_guard calls(c.calls);
  if (c.loop == nullptr) return Error{pa_strerror(PA_ERR_INTERNAL)};
  LoopLock lock(c.loop);
  Result<pa_context*> ctx = ready_context(c);
  if (!ctx) return Error{std::move(ctx).error()};

  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  auto s = std::make_unique<AudioStream>();
  s->loop = c.loop;
  s->callbacks = std::move(callbacks);
  s->frame_bytes = pa_frame_size(&spec);
  s->stream = pa_stream_new(ctx.value(), "Quenvar Synth", &spec, &map);
  if (s->stream == nullptr) return Error{context_error(ctx.value())};
  pa_stream_set_state_callback(s->stream, on_stream_state, s.get());
  pa_stream_set_write_callback(s->stream, on_stream_write, s.get());

  pa_buffer_attr attr;
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatencyUsec, &spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
  const char* sink = device.id.empty() ? nullptr : device.id.c_str();
  if (pa_stream_connect_playback(s->stream, sink, &attr, flags, nullptr, nullptr) < 0) {
    Error e{context_error(ctx.value())};
    release_stream(c, s.get());
    return e;
  }
  pa_stream* st = s->stream;
  const bool settled = wait_for(c.loop, ctx.value(), [st] {
    const pa_stream_state_t state = pa_stream_get_state(st);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (settled && pa_stream_get_state(st) == PA_STREAM_READY) return s.release();
  Error e{settled ? context_error(ctx.value()) : pa_strerror(PA_ERR_TIMEOUT)};
  release_stream(c, s.get());
  return e;
}

void on_cork_done(pa_stream*, int success, void* userdata) {
  *static_cast<int*>(userdata) = success;
}

Status pulse_play(AudioStream* s) {
  Client& c = client();
  if (s == nullptr || s->stream == nullptr) return Error{pa_strerror(PA_ERR_INVALID)};
  if (on_loop_thread(c)) return Error{pa_strerror(PA_ERR_BADSTATE)};
  std::lock_guard calls(c.calls);
  LoopLock lock(c.loop);
  pa_context* ctx = pa_stream_get_context(s->stream);
  if (pa_stream_get_state(s->stream) != PA_STREAM_READY) {
    return Error{pa_context_errno(ctx) != PA_OK ? context_error(ctx)
                                                : pa_strerror(PA_ERR_BADSTATE)};
  }
  s->playing = true;
  int success = 0;
  Status corked = finish_operation(c, ctx, pa_stream_cork(s->stream, 0, on_cork_done, &success));
  if (corked && success != 0) return ok_status();
  s->playing = false;
  return Error{corked ? context_error(ctx) : std::move(corked).error()};
}

void pulse_drop(AudioStream* s) {
  if (s == nullptr) return;
  Client& c = client();
  {
    // From a callback of this very stream the calls lock may be held by a caller that waits
    // for the loop; the loop lock alone is enough there, since we are the loop.
    std::unique_lock<std::mutex> calls(c.calls, std::defer_lock);
    if (!on_loop_thread(c)) calls.lock();
    LoopLock lock(c.loop);
    if (s->stream != nullptr) release_stream(c, s);
  }
  delete s;  // releases the callbacks and what they hold, outside the loop lock
}

const AudioBackend kPulse{"PulseAudio",
                          pulse_default_output_device,
                          pulse_device_name,
                          pulse_default_output_config,
                          pulse_build_output_stream,
                          pulse_play,
                          pulse_drop,
                          pulse_no_device_cause};

}  // namespace

Result<std::optional<DefaultSink>> sound_server_default_sink() {
  Client& c = client();
  if (on_loop_thread(c)) return Error{pa_strerror(PA_ERR_BADSTATE)};
  std::lock_guard calls(c.calls);
  if (c.loop == nullptr) return Error{"the PulseAudio client could not start its main loop"};
  LoopLock lock(c.loop);
  return ask_default_sink(c);
}

const AudioBackend& pulse_audio_backend() {
  return kPulse;
}
