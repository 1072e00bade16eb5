// The `virtual` Core Audio binding. A table of endpoints under one lock; each endpoint's live
// state is shared with its clients, so the render operations touch no table lock: call counts
// and what was written are atomics, and only the event wait takes the endpoint's lock.
#include "sys/core_audio_virtual.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// Everything simulated about one endpoint, shared through shared_ptr by the table, the endpoint
// handles and the clients, so it outlives a table reset while a client is open. Render operations
// count their calls here, append what they are given to `written` and announce each event wait
// under `m`; the core_audio_virtual_* functions read those results from another thread and, at
// Manual pace, feed `events` back through `cv`.
struct EndpointState {
  // Eight bytes a frame is stereo 32-bit float, so the default 480000 frames take 3840000 bytes;
  // 16-bit stereo frames are half that size and twice as many fit.
  explicit EndpointState(const VirtualEndpointSpec& s) : spec(s), written(s.keep_frames * 8) {}

  // Const because `fault` hands out pointers into the fault texts, which must stay valid as long
  // as the state lives.
  const VirtualEndpointSpec spec;
  // Indexed by the numeric value of CoreAudioOp, so kCoreAudioOpCount must grow with the enum.
  std::array<std::atomic<int>, kCoreAudioOpCount> calls{};
  std::atomic<int> open_clients{0};

  // Sized up front so that the render thread appends without allocating; readers see
  // `written_len` bytes (release/acquire).
  std::vector<std::uint8_t> written;
  std::atomic<std::size_t> written_len{0};
  std::atomic<std::uint64_t> frames_written{0};

  // Guards the fields from `format` down. Both sides wait on the one `cv`, so notifiers wake all
  // and each waiter rechecks its own condition.
  std::mutex m;
  std::condition_variable cv;
  std::optional<WaveFormat> format;
  std::int64_t period = 0;
  bool live = false;     // a client was started and is neither stopped nor released
  bool waiting = false;  // the render thread is inside its event wait
  // Events set and not yet consumed, not a running total.
  std::uint64_t events = 0;
  // Waits begun since the last start.
  std::uint64_t waits = 0;
};

struct Table {
  std::mutex m;
  std::map<std::string, std::shared_ptr<EndpointState>> endpoints;
  // May name an id that is not in the table; the lookup then finds no endpoint.
  std::optional<std::string> default_id;
  // Not reset with the table, so an id from before a reset never names a newer endpoint.
  std::uint64_t next_id = 1;
};

// Never destroyed: the render thread of a detached engine may still use it at process exit.
Table& table() {
  static Table* t = new Table;
  return *t;
}

// The returned reference keeps the state alive after the table lock is released, so callers take
// the endpoint's lock without holding both.
std::shared_ptr<EndpointState> find(const std::string& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  auto it = t.endpoints.find(id);
  return it == t.endpoints.end() ? nullptr : it->second;
}

// Counts the call and answers the injected failure text, if this call is meant to fail.
const char* fault(EndpointState& ep, CoreAudioOp op) noexcept {
  // fetch_add returns the count before this call, so adding 1 numbers calls from 1.
  const int call = ep.calls[static_cast<std::size_t>(op)].fetch_add(1) + 1;
  for (const VirtualFault& f : ep.spec.faults) {
    // With first_call 3 and calls 2, calls 3 and 4 fail and call 5 passes. A fault outside its
    // window does not end the search, so several faults may cover one operation, and the first
    // match gives the text.
    if (f.op != op || call < f.first_call) continue;
    if (f.calls < 0 || call < f.first_call + f.calls) return f.text.c_str();
  }
  return nullptr;
}

}  // namespace

struct CoreAudioEndpoint {
  std::shared_ptr<EndpointState> ep;
};

struct CoreAudioClient {
  std::shared_ptr<EndpointState> ep;
  std::uint32_t period_frames = 0;
  std::uint16_t block_align = 8;
  std::vector<std::uint8_t> staging;
  // Deadline of the next period event, used at Realtime pace only.
  std::chrono::steady_clock::time_point next_event;
  std::chrono::nanoseconds period_ns{0};
};

namespace {

Result<CoreAudioEndpoint*> v_default_render_endpoint() {
  std::shared_ptr<EndpointState> ep;
  {
    Table& t = table();
    std::lock_guard<std::mutex> g(t.m);
    if (t.default_id) {
      auto it = t.endpoints.find(*t.default_id);
      if (it != t.endpoints.end()) ep = it->second;
    }
  }
  if (!ep) return Error{"no render endpoint"};
  // Counted only once an endpoint is found, since the counters belong to the endpoint.
  if (const char* e = fault(*ep, CoreAudioOp::DefaultEndpoint)) return Error{e};
  return new CoreAudioEndpoint{std::move(ep)};
}

Result<std::string> v_friendly_name(CoreAudioEndpoint* endpoint) {
  EndpointState& ep = *endpoint->ep;
  if (const char* e = fault(ep, CoreAudioOp::FriendlyName)) return Error{e};
  if (ep.spec.name_unreadable) return Error{"property not found"};
  return ep.spec.name;
}

Result<CoreAudioClient*> v_activate(CoreAudioEndpoint* endpoint) {
  EndpointState& ep = *endpoint->ep;
  const char* failure = fault(ep, CoreAudioOp::Activate);  // counted on entry
  // The delay comes before the failure is returned, so a failing activation is as late as a
  // successful one.
  if (ep.spec.activate_delay.count() > 0) std::this_thread::sleep_for(ep.spec.activate_delay);
  if (failure) return Error{failure};
  // Counted only on success, to pair with the decrement in v_release_client.
  ep.open_clients.fetch_add(1);
  auto* client = new CoreAudioClient;
  client->ep = endpoint->ep;
  return client;
}

void v_release_endpoint(CoreAudioEndpoint* endpoint) noexcept { delete endpoint; }

Result<WaveFormat> v_is_format_supported(CoreAudioClient* client, const WaveFormat& f) {
  EndpointState& ep = *client->ep;
  if (const char* e = fault(ep, CoreAudioOp::IsFormatSupported)) return Error{e};
  const VirtualEndpointSpec& s = ep.spec;
  const bool is_float = wave_format_is_float(f);
  const bool type_ok = is_float ? s.accepts_f32 && f.bits_per_sample == 32
                                : s.accepts_i16 && f.bits_per_sample == 16;
  // An extensible form must carry exactly the front left and right mask; a plain form must carry
  // the tag of its sample type.
  const bool form_ok = f.format_tag == kWaveFormatExtensible
                           ? s.accepts_extensible && f.channel_mask == (kSpeakerFrontLeft | kSpeakerFrontRight)
                           : f.format_tag == (is_float ? kWaveFormatIeeeFloat : kWaveFormatPcm);
  // With a reported rate set, any asked rate passes, because the answer replaces it below.
  const bool rate_ok = s.reported_rate != 0 ||
                       std::find(s.rates.begin(), s.rates.end(), f.samples_per_sec) != s.rates.end();
  if (f.channels != 2 || !type_ok || !form_ok || !rate_ok) return Error{"format not supported"};
  WaveFormat accepted = f;
  if (s.reported_rate != 0) {
    accepted.samples_per_sec = s.reported_rate;
    // The byte rate must follow the new rate: 48000 Hz with 8-byte frames gives 384000.
    accepted.avg_bytes_per_sec = s.reported_rate * f.block_align;
  }
  return accepted;
}

Result<DevicePeriod> v_get_device_period(CoreAudioClient* client) {
  if (const char* e = fault(*client->ep, CoreAudioOp::GetDevicePeriod)) return Error{e};
  return client->ep->spec.period;
}

Status v_initialize(CoreAudioClient* client, const WaveFormat& format, std::int64_t period) {
  EndpointState& ep = *client->ep;
  if (const char* e = fault(ep, CoreAudioOp::Initialize)) return Error{e};
  if (format.samples_per_sec == 0 || period <= 0) return Error{"invalid argument"};
  // The period is in 100 ns units: 100000 at 48000 Hz is 480 frames. Rounding matters at other
  // rates: 101587 at 44100 Hz gives 447.9987, which becomes 448.
  client->period_frames = static_cast<std::uint32_t>(
      std::llround(static_cast<double>(period) * format.samples_per_sec / 1e7));
  client->block_align = format.block_align;
  client->staging.assign(static_cast<std::size_t>(client->period_frames) * format.block_align, 0);
  client->period_ns = std::chrono::nanoseconds(period * 100);
  // Another thread may be reading these. A later client's values replace them.
  std::lock_guard<std::mutex> g(ep.m);
  ep.format = format;
  ep.period = period;
  return ok_status();
}

Status v_set_event_handle(CoreAudioClient* client) {
  if (const char* e = fault(*client->ep, CoreAudioOp::SetEventHandle)) return Error{e};
  return ok_status();
}

Status v_get_service(CoreAudioClient* client) {
  if (const char* e = fault(*client->ep, CoreAudioOp::GetService)) return Error{e};
  return ok_status();
}

Status v_start(CoreAudioClient* client) {
  EndpointState& ep = *client->ep;
  if (const char* e = fault(ep, CoreAudioOp::Start)) return Error{e};
  // The first event is due one full period after the start.
  client->next_event = std::chrono::steady_clock::now() + client->period_ns;
  std::lock_guard<std::mutex> g(ep.m);
  ep.live = true;
  // Drops events left from an earlier run and makes round counts start from this start; the
  // written bytes are kept.
  ep.events = 0;
  ep.waits = 0;
  return ok_status();
}

const char* v_get_buffer_size(CoreAudioClient* client, std::uint32_t* frames) noexcept {
  if (const char* e = fault(*client->ep, CoreAudioOp::GetBufferSize)) return e;
  // A configured size is reported as it is, even when it differs from the period; v_get_buffer
  // then grows the staging buffer to whatever is asked.
  const std::uint32_t asked = client->ep->spec.buffer_frames;
  *frames = asked != 0 ? asked : client->period_frames;
  return nullptr;
}

const char* v_get_buffer(CoreAudioClient* client, std::uint32_t frames,
                         std::uint8_t** data) noexcept {
  if (const char* e = fault(*client->ep, CoreAudioOp::GetBuffer)) return e;
  const std::size_t bytes = static_cast<std::size_t>(frames) * client->block_align;
  // A simulated device may grow its buffer here; a real one owns fixed device memory.
  if (client->staging.size() < bytes) client->staging.resize(bytes);
  *data = client->staging.data();
  return nullptr;
}

const char* v_release_buffer(CoreAudioClient* client, std::uint32_t frames) noexcept {
  EndpointState& ep = *client->ep;
  if (const char* e = fault(ep, CoreAudioOp::ReleaseBuffer)) return e;
  const std::size_t bytes = static_cast<std::size_t>(frames) * client->block_align;
  // Relaxed is enough for the writer's own position; this relies on one thread writing to the
  // endpoint at a time.
  const std::size_t len = ep.written_len.load(std::memory_order_relaxed);
  // Keeps only what still fits: with 1000 bytes left, 480 frames of 8 bytes store 1000 of their
  // 3840 bytes. Once full, n is 0 and later data is dropped.
  const std::size_t n = std::min(bytes, ep.written.size() - len);
  if (n > 0) {
    std::memcpy(ep.written.data() + len, client->staging.data(), n);
    // Stored after the copy, so a reader that sees the new length also sees the bytes.
    ep.written_len.store(len + n, std::memory_order_release);
  }
  // Counts frames that were not kept too, so it can exceed what `written` holds.
  ep.frames_written.fetch_add(frames);
  return nullptr;
}

void v_wait_for_event(CoreAudioClient* client, std::uint32_t timeout_ms) noexcept {
  EndpointState& ep = *client->ep;
  const auto timeout = std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lk(ep.m);
  // Count and flag change under one lock before the notify, so wait_rounds and pump see them
  // together.
  ++ep.waits;
  ep.waiting = true;
  ep.cv.notify_all();
  switch (ep.spec.pace) {
    case VirtualEventPace::Fast:
      break;
    case VirtualEventPace::Manual:
      // The wait releases the lock, which lets pump set an event. A timeout consumes nothing, yet
      // still counts as a wait.
      if (ep.cv.wait_for(lk, timeout, [&] { return ep.events > 0; })) --ep.events;
      break;
    case VirtualEventPace::Realtime: {
      const auto until = std::min(client->next_event, std::chrono::steady_clock::now() + timeout);
      // Sleeping without the lock lets other threads read the state or stop the endpoint
      // meanwhile.
      lk.unlock();
      std::this_thread::sleep_until(until);
      lk.lock();
      // Advances from the deadline, not from now, so lateness does not accumulate: with 10 ms
      // periods, waking at 35 ms for a 20 ms deadline sets 30 ms, and the next wait returns at
      // once. If the timeout came first, the deadline stays.
      if (std::chrono::steady_clock::now() >= client->next_event) client->next_event += client->period_ns;
      break;
    }
  }
  ep.waiting = false;
}

// The notify lets a blocked pump return false at once instead of running into its deadline.
void end_live(EndpointState& ep) {
  std::lock_guard<std::mutex> g(ep.m);
  ep.live = false;
  ep.cv.notify_all();
}

const char* v_stop(CoreAudioClient* client) noexcept {
  EndpointState& ep = *client->ep;
  const char* e = fault(ep, CoreAudioOp::Stop);
  // Runs even when the stop is made to fail, so a pump does not wait on that client.
  end_live(ep);
  return e;
}

void v_release_client(CoreAudioClient* client) noexcept {
  // Also covers a client released without a stop.
  end_live(*client->ep);
  client->ep->open_clients.fetch_sub(1);
  delete client;
}

void v_co_initialize() noexcept {}

// Filled by position, so the entries must keep the order of CoreAudioBinding's members.
const CoreAudioBinding kVirtual{
    "Virtual",
    v_co_initialize,
    v_default_render_endpoint,
    v_friendly_name,
    v_activate,
    v_release_endpoint,
    v_is_format_supported,
    v_get_device_period,
    v_initialize,
    v_set_event_handle,
    v_get_service,
    v_start,
    v_get_buffer_size,
    v_get_buffer,
    v_release_buffer,
    v_wait_for_event,
    v_stop,
    v_release_client,
};

}  // namespace

const CoreAudioBinding& virtual_core_audio_binding() { return kVirtual; }

void core_audio_virtual_reset() {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  t.endpoints.clear();
  t.default_id.reset();
}

std::string core_audio_virtual_add_endpoint(const VirtualEndpointSpec& spec) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  std::string id = "endpoint-" + std::to_string(t.next_id++);
  t.endpoints.emplace(id, std::make_shared<EndpointState>(spec));
  if (!t.default_id) t.default_id = id;
  return id;
}

// The id is not checked; nullopt or an unknown id makes the next default lookup fail with "no
// render endpoint".
void core_audio_virtual_set_default(const std::optional<std::string>& id) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.m);
  t.default_id = id;
}

// An unknown id answers 0, the same as an operation never called.
int core_audio_virtual_calls(const std::string& id, CoreAudioOp op) {
  auto ep = find(id);
  return ep ? ep->calls[static_cast<std::size_t>(op)].load() : 0;
}

int core_audio_virtual_open_clients(const std::string& id) {
  auto ep = find(id);
  return ep ? ep->open_clients.load() : 0;
}

std::optional<WaveFormat> core_audio_virtual_format(const std::string& id) {
  auto ep = find(id);
  if (!ep) return std::nullopt;
  std::lock_guard<std::mutex> g(ep->m);
  return ep->format;
}

std::int64_t core_audio_virtual_period(const std::string& id) {
  auto ep = find(id);
  if (!ep) return 0;
  std::lock_guard<std::mutex> g(ep->m);
  return ep->period;
}

bool core_audio_virtual_wait_rounds(const std::string& id, std::uint64_t rounds) {
  auto ep = find(id);
  if (!ep) return false;
  std::unique_lock<std::mutex> lk(ep->m);
  // Requiring `waiting` as well means the render thread is parked, not in the middle of a round.
  return ep->cv.wait_for(lk, std::chrono::seconds(5),
                         [&] { return ep->waits >= rounds && ep->waiting; });
}

bool core_audio_virtual_pump(const std::string& id, int rounds) {
  auto ep = find(id);
  if (!ep) return false;
  std::unique_lock<std::mutex> lk(ep->m);
  for (int i = 0; i < rounds; ++i) {
    // One deadline covers both waits of a round, so each round has 5 s in all.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Starts only when the render thread is parked and the previous event is consumed, so events
    // do not pile up.
    if (!ep->cv.wait_until(lk, deadline, [&] { return !ep->live || (ep->waiting && ep->events == 0); }) ||
        !ep->live) {
      return false;
    }
    // `waiting` is still true from the present wait right after the event is set; the count tells
    // the next wait apart. With waits at 3, the round is finished when it reaches 4.
    const std::uint64_t target = ep->waits + 1;
    ++ep->events;
    ep->cv.notify_all();
    if (!ep->cv.wait_until(lk, deadline, [&] { return !ep->live || (ep->waits >= target && ep->waiting); }) ||
        !ep->live) {
      return false;
    }
  }
  return true;
}

std::uint64_t core_audio_virtual_waits(const std::string& id) {
  auto ep = find(id);
  if (!ep) return 0;
  std::lock_guard<std::mutex> g(ep->m);
  return ep->waits;
}

std::vector<std::uint8_t> core_audio_virtual_written(const std::string& id) {
  auto ep = find(id);
  if (!ep) return {};
  // Pairs with the release store in v_release_buffer. The vector is never resized, so the first
  // `len` bytes can be copied while later ones are being appended.
  const std::size_t len = ep->written_len.load(std::memory_order_acquire);
  return std::vector<std::uint8_t>(ep->written.begin(), ep->written.begin() + static_cast<std::ptrdiff_t>(len));
}

std::uint64_t core_audio_virtual_frames_written(const std::string& id) {
  auto ep = find(id);
  return ep ? ep->frames_written.load() : 0;
}
