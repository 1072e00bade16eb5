// The process-wide choice of Core Audio binding, the wave formats and the format query.
#include "sys/core_audio.h"

#include <glib.h>

#include <atomic>

namespace {

// Null means no choice yet, and `core_audio` then answers the ALSA binding. The record is not
// copied, so it must stay alive while in use.
std::atomic<const CoreAudioBinding*> g_binding{nullptr};

WaveFormat stereo_format(std::uint32_t rate, std::uint16_t bits, WaveSubFormat sub) noexcept {
  WaveFormat f;
  f.format_tag = kWaveFormatExtensible;
  f.channels = 2;
  f.samples_per_sec = rate;
  // Bytes per frame of two samples: 32 bits give 2 * 32 / 8 = 8, so a rate of 48000 makes 384000
  // bytes per second; 16 bits give 4 and 192000.
  f.block_align = static_cast<std::uint16_t>(2 * bits / 8);
  f.avg_bytes_per_sec = rate * f.block_align;
  f.bits_per_sample = bits;
  f.cb_size = 22;
  f.valid_bits_per_sample = bits;
  f.channel_mask = kSpeakerFrontLeft | kSpeakerFrontRight;
  f.sub_format = sub;
  return f;
}

}  // namespace

WaveFormat wave_format_f32_stereo(std::uint32_t rate) noexcept {
  return stereo_format(rate, 32, WaveSubFormat::IeeeFloat);
}

WaveFormat wave_format_i16_stereo(std::uint32_t rate) noexcept {
  return stereo_format(rate, 16, WaveSubFormat::Pcm);
}

bool wave_format_is_float(const WaveFormat& f) noexcept {
  // The extensible tag says nothing about the sample type, so the sub-format decides; in a plain
  // format the tag itself does.
  if (f.format_tag == kWaveFormatExtensible) return f.sub_format == WaveSubFormat::IeeeFloat;
  return f.format_tag == kWaveFormatIeeeFloat;
}

const CoreAudioBinding& core_audio() {
  const CoreAudioBinding* b = g_binding.load(std::memory_order_acquire);
  return b ? *b : alsa_core_audio_binding();
}

void core_audio_select(const CoreAudioBinding& binding) {
  g_binding.store(&binding, std::memory_order_release);
}

// Makes up to four queries and stops at the first accepted: the format itself, its plain form,
// then mask 0 and mask 0x600 on the original form.
Result<WaveFormat> core_audio_query_format(const CoreAudioBinding& binding, CoreAudioClient* client,
                                           const WaveFormat& format) {
  Result<WaveFormat> first = binding.is_format_supported(client, format);
  if (first.ok()) return first;

  // Some drivers take only the plain form, or another speaker mask for the same two channels.
  WaveFormat plain = format;
  // The plain form has no sub-format, so the sample type has to move into the tag.
  plain.format_tag = wave_format_is_float(format) ? kWaveFormatIeeeFloat : kWaveFormatPcm;
  plain.cb_size = 0;
  plain.valid_bits_per_sample = 0;
  plain.channel_mask = 0;
  if (Result<WaveFormat> r = binding.is_format_supported(client, plain); r.ok()) return r;

  for (const std::uint32_t mask : {0u, 0x600u /* side left, side right */}) {
    WaveFormat other = format;
    other.channel_mask = mask;
    if (Result<WaveFormat> r = binding.is_format_supported(client, other); r.ok()) return r;
  }
  return Error{first.error()};
}

std::string core_audio_lowercase(std::string_view name) {
  // The view need not end in a null, so its length is passed; the repaired copy does, which allows
  // -1 below. Both GLib strings are ours to free.
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  gchar* lower = g_utf8_strdown(valid, -1);
  std::string out(lower);
  g_free(lower);
  g_free(valid);
  return out;
}
