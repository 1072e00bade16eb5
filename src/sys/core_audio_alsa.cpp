// The `alsa` Core Audio binding: exclusive mode is the hw: PCM behind the sound server's default
// output opened directly, at the device's own format with no mixer in between. It is busy while
// the server holds the card, absent for an output without a card (Bluetooth, network, virtual)
// and on machines without one; the engine then plays in shared mode. Every failure text names
// the device tried, so a user can tell which card was refused.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sys/core_audio.h"
#include "sys/sound_server.h"

struct CoreAudioEndpoint {
  int card = -1;
  int device = 0;
};

struct CoreAudioClient {
  snd_pcm_t* pcm = nullptr;
  char device[32] = {};  // "hw:CARD,DEVICE", for the failure texts
  char error[256] = {};  // the render thread's last failure text, formatted without allocating
  WaveFormat queried;    // the last form the device accepted, for the period question
  snd_pcm_uframes_t period_frames = 0;
  std::vector<std::uint8_t> staging;  // one period, handed out by get_buffer
};

namespace {

constexpr std::int64_t kDefaultPeriodUs = 10000;

// alsa-lib prints its own diagnostics to standard error; the binding reports through its
// results instead, so those lines would only repeat them.
void ignore_alsa_diagnostic(const char*, int, const char*, int, const char*, ...) {}

void quiet_alsa_diagnostics() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(ignore_alsa_diagnostic); });
}

std::string alsa_text(int err) { return snd_strerror(err); }

// Opening errors (worker thread): the device in front of the text.
Error device_error(const CoreAudioClient* client, std::string_view text) {
  return Error{fmt::format("{}: {}", client->device, text)};
}

// Render thread: the same into the client's own buffer, which lives as long as the client.
const char* render_error(CoreAudioClient* client, const char* text) noexcept {
  const auto r =
      fmt::format_to_n(client->error, sizeof client->error - 1, "{}: {}", client->device, text);
  client->error[std::min(r.size, sizeof client->error - 1)] = '\0';
  return client->error;
}

snd_pcm_format_t pcm_format(const WaveFormat& f) {
  return wave_format_is_float(f) ? SND_PCM_FORMAT_FLOAT_LE : SND_PCM_FORMAT_S16_LE;
}

// The card named by defaults.pcm.card, when it exists.
int configured_card() {
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return -1;
  int card = -1;
  snd_config_t* node = nullptr;
  if (snd_config_search(top, "defaults.pcm.card", &node) == 0) {
    long index = -1;
    const char* text = nullptr;
    if (snd_config_get_integer(node, &index) == 0) {
      card = static_cast<int>(index);
    } else if (snd_config_get_string(node, &text) == 0 && text) {
      card = snd_card_get_index(text);
    }
  }
  snd_config_unref(top);
  if (card >= 0 && snd_card_load(card) == 1) return card;
  return -1;
}

Result<CoreAudioEndpoint*> alsa_default_render_endpoint() {
  quiet_alsa_diagnostics();
  // The user's choice of output is the sound server's default sink, asked anew at every open so
  // that a rebuild follows a change; only where no server answers does ALSA's own default count.
  Result<std::optional<DefaultSink>> asked = sound_server_default_sink();
  if (asked.ok()) {
    const std::optional<DefaultSink>& sink = asked.value();
    if (!sink) return Error{"the sound server has no default output"};
    const Result<std::optional<AlsaPcmAddress>> pcm =
        alsa_pcm_from_sink_properties(sink->properties);
    if (!pcm) {
      return Error{fmt::format("the default output '{}' has malformed ALSA properties: {}",
                               sink->description, pcm.error())};
    }
    if (!pcm.value()) {
      return Error{fmt::format("the default output '{}' has no ALSA card", sink->description)};
    }
    return new CoreAudioEndpoint{pcm.value()->card, pcm.value()->device};
  }
  int card = configured_card();
  if (card < 0) {
    card = -1;
    if (snd_card_next(&card) < 0 || card < 0) return Error{"no sound card"};
  }
  return new CoreAudioEndpoint{card, 0};
}

Result<std::string> alsa_friendly_name(CoreAudioEndpoint* endpoint) {
  char* name = nullptr;
  const int err = snd_card_get_name(endpoint->card, &name);
  if (err < 0 || !name) return Error{alsa_text(err)};
  std::string out(name);
  free(name);
  return out;
}

Result<CoreAudioClient*> alsa_activate(CoreAudioEndpoint* endpoint) {
  auto client = std::make_unique<CoreAudioClient>();
  const auto r = fmt::format_to_n(client->device, sizeof client->device - 1, "hw:{},{}",
                                  endpoint->card, endpoint->device);
  client->device[std::min(r.size, sizeof client->device - 1)] = '\0';
  const int err = snd_pcm_open(&client->pcm, client->device, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    client->pcm = nullptr;
    return device_error(client.get(), alsa_text(err));
  }
  return client.release();
}

void alsa_release_endpoint(CoreAudioEndpoint* endpoint) noexcept { delete endpoint; }

// Narrows `hw` to interleaved stereo in the format's sample type and exact rate.
Status restrict_to(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const WaveFormat& f) {
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return Error{alsa_text(err)};
  if (f.channels != 2) return Error{fmt::format("{} channels not offered", f.channels)};
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) {
    return Error{fmt::format("interleaved access: {}", alsa_text(err))};
  }
  const snd_pcm_format_t format = pcm_format(f);
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, format)) < 0) {
    return Error{fmt::format("{}: {}", snd_pcm_format_name(format), alsa_text(err))};
  }
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0) {
    return Error{fmt::format("stereo: {}", alsa_text(err))};
  }
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, f.samples_per_sec, 0)) < 0) {
    return Error{fmt::format("{} Hz: {}", f.samples_per_sec, alsa_text(err))};
  }
  return ok_status();
}

Result<WaveFormat> alsa_is_format_supported(CoreAudioClient* client, const WaveFormat& format) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  // The hardware knows no speaker masks or extensible forms: the first form asked is taken.
  if (Status s = restrict_to(client->pcm, hw, format); !s.ok()) {
    return device_error(client, s.error());
  }
  client->queried = format;
  return format;
}

Result<DevicePeriod> alsa_get_device_period(CoreAudioClient* client) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (Status s = restrict_to(client->pcm, hw, client->queried); !s.ok()) {
    return device_error(client, s.error());
  }
  unsigned int min_us = 0, max_us = 0;
  int dir = 0;
  int err = snd_pcm_hw_params_get_period_time_min(hw, &min_us, &dir);
  if (err == 0) err = snd_pcm_hw_params_get_period_time_max(hw, &max_us, &dir);
  if (err < 0) return device_error(client, alsa_text(err));
  const std::int64_t def_us = std::clamp<std::int64_t>(kDefaultPeriodUs, min_us, max_us);
  return DevicePeriod{def_us * 10, static_cast<std::int64_t>(min_us) * 10};
}

Status initialize_params(CoreAudioClient* client, const WaveFormat& format, std::int64_t period) {
  snd_pcm_t* pcm = client->pcm;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if (Status s = restrict_to(pcm, hw, format); !s.ok()) return s;
  const auto frames = static_cast<snd_pcm_uframes_t>(
      std::llround(static_cast<double>(period) * format.samples_per_sec / 1e7));
  int err = snd_pcm_hw_params_set_period_size(pcm, hw, frames, 0);
  if (err < 0) return Error{fmt::format("period of {} frames: {}", frames, alsa_text(err))};
  snd_pcm_uframes_t buffer = 2 * frames;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
      (err = snd_pcm_hw_params(pcm, hw)) < 0) {
    return Error{alsa_text(err)};
  }
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_uframes_t boundary = 0;
  // The stream starts when asked (Start), never by itself; the event is a period of room.
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (err = snd_pcm_sw_params_get_boundary(sw, &boundary)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary)) < 0 ||
      (err = snd_pcm_sw_params_set_avail_min(pcm, sw, frames)) < 0 ||
      (err = snd_pcm_sw_params(pcm, sw)) < 0) {
    return Error{alsa_text(err)};
  }
  client->period_frames = frames;
  client->staging.assign(frames * format.block_align, 0);
  return ok_status();
}

Status alsa_initialize(CoreAudioClient* client, const WaveFormat& format, std::int64_t period) {
  Status s = initialize_params(client, format, period);
  if (!s.ok()) return device_error(client, s.error());
  return s;
}

Status alsa_nothing_to_do(CoreAudioClient*) { return ok_status(); }

Status alsa_start(CoreAudioClient* client) {
  // One period of silence first, so the device has something to play until the first round.
  std::fill(client->staging.begin(), client->staging.end(), 0);
  snd_pcm_sframes_t n = snd_pcm_writei(client->pcm, client->staging.data(), client->period_frames);
  if (n < 0) return device_error(client, alsa_text(static_cast<int>(n)));
  const int err = snd_pcm_start(client->pcm);
  if (err < 0) return device_error(client, alsa_text(err));
  return ok_status();
}

const char* alsa_get_buffer_size(CoreAudioClient* client, std::uint32_t* frames) noexcept {
  if (snd_pcm_state(client->pcm) == SND_PCM_STATE_DISCONNECTED) {
    return render_error(client, snd_strerror(-ENODEV));
  }
  *frames = static_cast<std::uint32_t>(client->period_frames);
  return nullptr;
}

const char* alsa_get_buffer(CoreAudioClient* client, std::uint32_t frames,
                            std::uint8_t** data) noexcept {
  if (frames > client->period_frames) {
    return render_error(client, "more frames asked than one period holds");
  }
  *data = client->staging.data();
  return nullptr;
}

const char* alsa_release_buffer(CoreAudioClient* client, std::uint32_t frames) noexcept {
  const std::size_t frame_bytes = client->staging.size() / client->period_frames;
  std::uint32_t done = 0;
  bool recovered = false;
  while (done < frames) {
    const snd_pcm_sframes_t n =
        snd_pcm_writei(client->pcm, client->staging.data() + done * frame_bytes, frames - done);
    if (n >= 0) {
      done += static_cast<std::uint32_t>(n);
      continue;
    }
    // An underrun or a suspend is recovered once per write; the stream then starts again.
    if (recovered || snd_pcm_recover(client->pcm, static_cast<int>(n), 1) < 0) {
      return render_error(client, snd_strerror(static_cast<int>(n)));
    }
    recovered = true;
  }
  if (recovered && snd_pcm_state(client->pcm) == SND_PCM_STATE_PREPARED) {
    const int err = snd_pcm_start(client->pcm);
    if (err < 0) return render_error(client, snd_strerror(err));
  }
  return nullptr;
}

void alsa_wait_for_event(CoreAudioClient* client, std::uint32_t timeout_ms) noexcept {
  (void)snd_pcm_wait(client->pcm, static_cast<int>(timeout_ms));
}

const char* alsa_stop(CoreAudioClient* client) noexcept {
  const int err = snd_pcm_drop(client->pcm);
  return err < 0 ? render_error(client, snd_strerror(err)) : nullptr;
}

void alsa_release_client(CoreAudioClient* client) noexcept {
  if (client->pcm) snd_pcm_close(client->pcm);
  delete client;
}

void alsa_co_initialize() noexcept {}

const CoreAudioBinding kAlsa{
    "ALSA",
    alsa_co_initialize,
    alsa_default_render_endpoint,
    alsa_friendly_name,
    alsa_activate,
    alsa_release_endpoint,
    alsa_is_format_supported,
    alsa_get_device_period,
    alsa_initialize,
    alsa_nothing_to_do,  // the event is the PCM's poll descriptor, waited on by snd_pcm_wait
    alsa_nothing_to_do,  // writes go straight to the PCM
    alsa_start,
    alsa_get_buffer_size,
    alsa_get_buffer,
    alsa_release_buffer,
    alsa_wait_for_event,
    alsa_stop,
    alsa_release_client,
};

// The kernel numbers cards below 256 (its largest card count); alsa-lib takes card and device
// as an int, and the kernel refuses a device number that the card does not have.
constexpr int kLastCard = 255;
constexpr int kLastDevice = INT_MAX;

// A plain decimal number (digits only: no sign, space or exponent) from 0 to `max`.
std::optional<int> plain_number(const std::string& text, int max) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

// One key of a pair that is present: its number, or why it is none.
Result<int> pair_number(const SinkProperties& properties, const char* key, const char* other,
                        const char* what, int max) {
  const auto it = properties.find(key);
  if (it == properties.end()) return Error{fmt::format("{} without {}", other, key)};
  if (const std::optional<int> n = plain_number(it->second, max)) return *n;
  return Error{fmt::format("{} '{}' is not a {} number", key, it->second, what)};
}

}  // namespace

Result<std::optional<AlsaPcmAddress>> alsa_pcm_from_sink_properties(
    const SinkProperties& properties) {
  // The first pair with either key decides alone: another pair may name another card.
  for (const auto& [card_key, device_key] :
       {std::pair{"alsa.card", "alsa.device"},
        std::pair{"api.alsa.pcm.card", "api.alsa.pcm.device"}}) {
    if (!properties.count(card_key) && !properties.count(device_key)) continue;
    const Result<int> card = pair_number(properties, card_key, device_key, "card", kLastCard);
    if (!card) return Error{card.error()};
    const Result<int> device = pair_number(properties, device_key, card_key, "device", kLastDevice);
    if (!device) return Error{device.error()};
    return std::optional<AlsaPcmAddress>(AlsaPcmAddress{card.value(), device.value()});
  }
  return std::optional<AlsaPcmAddress>();
}

const CoreAudioBinding& alsa_core_audio_binding() { return kAlsa; }
