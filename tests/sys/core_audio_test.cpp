// The Core Audio binding's shared parts: the format query's other forms, the name lower-casing,
// the ALSA backend on a machine without a card and the virtual backend's event clock.
#include "sys/core_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "sys/core_audio_virtual.h"

namespace {

// A binding whose device takes only the forms that `accepts` allows; it records every form asked.
std::vector<WaveFormat> g_asked;
bool (*g_accepts)(const WaveFormat&) = nullptr;

Result<WaveFormat> fake_is_format_supported(CoreAudioClient*, const WaveFormat& f) {
  g_asked.push_back(f);
  if (g_accepts(f)) return f;
  return Error{"refusal " + std::to_string(g_asked.size())};
}

CoreAudioBinding fake_binding() {
  CoreAudioBinding b = virtual_core_audio_binding();
  b.is_format_supported = fake_is_format_supported;
  return b;
}

}  // namespace

TEST(CoreAudioFormatQuery, TriesThePlainFormThenOtherMasksAndReportsTheFirstRefusal) {
  struct Case {
    const char* what;
    bool (*accepts)(const WaveFormat&);
    std::size_t asked;
    std::uint16_t tag;
    std::uint32_t mask;
  };
  const Case cases[] = {
      {"extensible", [](const WaveFormat&) { return true; }, 1, kWaveFormatExtensible, 3},
      {"plain only", [](const WaveFormat& f) { return f.format_tag == kWaveFormatIeeeFloat; }, 2,
       kWaveFormatIeeeFloat, 0},
      {"no mask", [](const WaveFormat& f) { return f.format_tag == kWaveFormatExtensible && f.channel_mask == 0; },
       3, kWaveFormatExtensible, 0},
      {"side pair", [](const WaveFormat& f) { return f.channel_mask == 0x600; }, 4, kWaveFormatExtensible, 0x600},
  };
  const CoreAudioBinding binding = fake_binding();
  for (const Case& c : cases) {
    g_asked.clear();
    g_accepts = c.accepts;
    Result<WaveFormat> r = core_audio_query_format(binding, nullptr, wave_format_f32_stereo(48000));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(g_asked.size(), c.asked) << c.what;
    EXPECT_EQ(r->format_tag, c.tag) << c.what;
    EXPECT_EQ(r->channel_mask, c.mask) << c.what;
    EXPECT_EQ(r->samples_per_sec, 48000u) << c.what;
    EXPECT_EQ(r->block_align, 8) << c.what;
  }

  g_asked.clear();
  g_accepts = [](const WaveFormat&) { return false; };
  Result<WaveFormat> refused = core_audio_query_format(binding, nullptr, wave_format_i16_stereo(44100));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusal 1");
  ASSERT_EQ(g_asked.size(), 4u);
  EXPECT_EQ(g_asked[1].format_tag, kWaveFormatPcm);
  EXPECT_EQ(g_asked[1].cb_size, 0);
}

TEST(CoreAudioNames, LowerCasingCoversUnicodeAndSurvivesInvalidBytes) {
  EXPECT_EQ(core_audio_lowercase("Speakers (REALTEK Audio Console)"), "speakers (realtek audio console)");
  EXPECT_EQ(core_audio_lowercase("\xC3\x84\xC3\x96 DTS:X"), "\xC3\xA4\xC3\xB6 dts:x");  // ÄÖ -> äö
  EXPECT_EQ(core_audio_lowercase("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

TEST(CoreAudioAlsa, AMachineWithoutASoundCardHasNoRenderEndpoint) {
  if (::access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
  Result<CoreAudioEndpoint*> endpoint = alsa_core_audio_binding().default_render_endpoint();
  ASSERT_FALSE(endpoint.ok());
  EXPECT_EQ(endpoint.error(), "no sound card");
}

TEST(CoreAudioVirtual, TheRealtimeEventTicksOncePerPeriod) {
  core_audio_virtual_reset();
  VirtualEndpointSpec spec;
  spec.period = {200000, 30000};  // 20 ms
  core_audio_virtual_add_endpoint(spec);
  const CoreAudioBinding& b = virtual_core_audio_binding();
  CoreAudioEndpointPtr endpoint(b.default_render_endpoint().value(), CoreAudioEndpointRelease{&b});
  CoreAudioClientPtr client(b.activate(endpoint.get()).value(), CoreAudioClientRelease{&b});
  ASSERT_TRUE(b.initialize(client.get(), wave_format_f32_stereo(48000), 200000).ok());
  // Timed from before the start: the clock's first tick is one period after it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.start(client.get()).ok());
  std::uint32_t frames = 0;
  ASSERT_EQ(b.get_buffer_size(client.get(), &frames), nullptr);
  EXPECT_EQ(frames, 960u);
  for (int i = 0; i < 3; ++i) b.wait_for_event(client.get(), 100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}
