// The Core Audio binding's shared parts: the format query's other forms, the name lower-casing,
// the ALSA backend's choice of device (the card behind the sound server's default sink, else
// ALSA's default card) and the virtual backend's event clock.
#include "sys/core_audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "support/pulse_server.h"
#include "sys/core_audio_virtual.h"

namespace {

// A binding whose device takes only the forms that `accepts` allows; it records every form asked.
std::vector<WaveFormat> g_asked;
// Null until a test sets it, and the fake calls it without a check, so it must be set before a
// query runs. As a plain function pointer it takes only lambdas that capture nothing.
bool (*g_accepts)(const WaveFormat&) = nullptr;

// The form is recorded before it is judged, so the number in a refusal is the position of that
// attempt: the first form refused gives "refusal 1". That lets a test tell which of several
// refusals the query passed on.
Result<WaveFormat> fake_is_format_supported(CoreAudioClient*, const WaveFormat& f) {
  g_asked.push_back(f);
  if (g_accepts(f)) return f;
  return Error{"refusal " + std::to_string(g_asked.size())};
}

// Works on a copy of the virtual binding, so that only the format question is replaced and the
// other entries stay usable.
CoreAudioBinding fake_binding() {
  CoreAudioBinding b = virtual_core_audio_binding();
  b.is_format_supported = fake_is_format_supported;
  return b;
}

}  // namespace

// Each row accepts a form that the attempts before it do not have, so `asked` shows how far the
// query had to go: the extensible form with mask 3 first, then the plain form, then extensible
// with mask 0, then extensible with mask 0x600. A change in the order of attempts changes these
// counts.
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
    // The list outlives a query, so without this the counts of one case would run into the next.
    g_asked.clear();
    g_accepts = c.accepts;
    Result<WaveFormat> r = core_audio_query_format(binding, nullptr, wave_format_f32_stereo(48000));
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(g_asked.size(), c.asked) << c.what;
    EXPECT_EQ(r->format_tag, c.tag) << c.what;
    EXPECT_EQ(r->channel_mask, c.mask) << c.what;
    EXPECT_EQ(r->samples_per_sec, 48000u) << c.what;
    // Two channels of 4-byte float samples make 8 bytes a frame, whichever form was accepted.
    EXPECT_EQ(r->block_align, 8) << c.what;
  }

  g_asked.clear();
  // With everything refused, all four forms have to be tried, yet the error has to be that of the
  // first attempt and not of the last. The 16-bit format also shows that the plain form follows
  // the sample type: its tag is PCM here, where the float cases above expect the float tag.
  g_accepts = [](const WaveFormat&) { return false; };
  Result<WaveFormat> refused = core_audio_query_format(binding, nullptr, wave_format_i16_stereo(44100));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "refusal 1");
  ASSERT_EQ(g_asked.size(), 4u);
  EXPECT_EQ(g_asked[1].format_tag, kWaveFormatPcm);
  // The plain form carries no extension after its header, so the extension size has to be reset
  // along with the tag.
  EXPECT_EQ(g_asked[1].cb_size, 0);
}

TEST(CoreAudioNames, LowerCasingCoversUnicodeAndSurvivesInvalidBytes) {
  EXPECT_EQ(core_audio_lowercase("Speakers (REALTEK Audio Console)"), "speakers (realtek audio console)");
  EXPECT_EQ(core_audio_lowercase("\xC3\x84\xC3\x96 DTS:X"), "\xC3\xA4\xC3\xB6 dts:x");  // ÄÖ -> äö
  // The byte FF cannot occur in UTF-8. It becomes U+FFFD (EF BF BD), and the letter after it is
  // still lowered. The literals are split because a hex escape takes every hex digit that follows:
  // joined, "\xFF" and "B" would be read as one escape.
  EXPECT_EQ(core_audio_lowercase("A\xFF" "B"), "a\xEF\xBF\xBD" "b");
}

// Three outcomes are told apart: an address, no address because the sink has neither pair, and an
// error because the deciding pair is incomplete or malformed. Only the first two are successful
// results.
TEST(CoreAudioAlsa, TheCardAndDeviceOfASinkComeFromItsPropertiesAndOnlyWholeAndWellFormed) {
  struct Case {
    const char* what;
    SinkProperties properties;
    std::optional<AlsaPcmAddress> expected;
    // Null means that the call has to succeed, also where `expected` is empty.
    const char* error = nullptr;  // why the pair that decides gives no device
  };
  // The limits are tested from both sides: card 255 passes and 256 does not; device 2147483647,
  // the largest signed 32-bit value, passes and 2147483648 does not. One key of a pair is enough
  // to make that pair decide, so a lone `alsa.device` gives an error even when the api pair is
  // complete.
  const Case cases[] = {
      {"alsa pair", {{"alsa.card", "1"}, {"alsa.device", "3"}}, AlsaPcmAddress{1, 3}},
      {"api pair", {{"api.alsa.pcm.card", "2"}, {"api.alsa.pcm.device", "7"}}, AlsaPcmAddress{2, 7}},
      {"both: alsa wins",
       {{"alsa.card", "1"}, {"alsa.device", "0"}, {"api.alsa.pcm.card", "2"}, {"api.alsa.pcm.device", "7"}},
       AlsaPcmAddress{1, 0}},
      {"other alsa keys make no pair",
       {{"alsa.card_name", "HDA Intel"}, {"alsa.subdevice", "0"}, {"api.alsa.pcm.card", "2"},
        {"api.alsa.pcm.device", "7"}},
       AlsaPcmAddress{2, 7}},
      {"neither", {{"device.description", "Speakers_A"}, {"device.api", "alsa"}}, std::nullopt},
      {"highest card, largest device", {{"alsa.card", "255"}, {"alsa.device", "2147483647"}},
       AlsaPcmAddress{255, 2147483647}},
      {"text", {{"alsa.card", "one"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card 'one' is not a card number"},
      {"negative", {{"alsa.card", "-1"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '-1' is not a card number"},
      {"signed", {{"alsa.card", "+1"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '+1' is not a card number"},
      {"card past the kernel's range", {{"alsa.card", "256"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '256' is not a card number"},
      {"huge device", {{"alsa.card", "0"}, {"alsa.device", "2147483648"}}, std::nullopt,
       "alsa.device '2147483648' is not a device number"},
      {"huge card", {{"alsa.card", "99999999999999999999"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '99999999999999999999' is not a card number"},
      {"empty", {{"alsa.card", ""}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '' is not a card number"},
      {"trailing text", {{"alsa.card", "3x"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card '3x' is not a card number"},
      {"spaces", {{"alsa.card", " 3"}, {"alsa.device", "0"}}, std::nullopt,
       "alsa.card ' 3' is not a card number"},
      {"card only", {{"alsa.card", "1"}}, std::nullopt, "alsa.card without alsa.device"},
      {"device only", {{"api.alsa.pcm.device", "1"}}, std::nullopt,
       "api.alsa.pcm.device without api.alsa.pcm.card"},
      // PulseAudio names the device of a PCM that has no card, and no card.
      {"a PCM without a card",
       {{"alsa.device", "0"}, {"alsa.subdevice", "0"}, {"device.api", "alsa"}}, std::nullopt,
       "alsa.device without alsa.card"},
      {"half pairs of each kind", {{"alsa.card", "1"}, {"api.alsa.pcm.device", "2"}}, std::nullopt,
       "alsa.card without alsa.device"},
      // A good second pair may name another card: the first pair present decides alone.
      {"malformed alsa device, good api pair of another card",
       {{"alsa.card", "0"}, {"alsa.device", "junk"}, {"api.alsa.pcm.card", "3"},
        {"api.alsa.pcm.device", "7"}},
       std::nullopt, "alsa.device 'junk' is not a device number"},
      {"malformed alsa card, good api pair",
       {{"alsa.card", "x"}, {"alsa.device", "0"}, {"api.alsa.pcm.card", "4"},
        {"api.alsa.pcm.device", "0"}},
       std::nullopt, "alsa.card 'x' is not a card number"},
      {"half alsa pair, good api pair",
       {{"alsa.device", "3"}, {"api.alsa.pcm.card", "4"}, {"api.alsa.pcm.device", "0"}},
       std::nullopt, "alsa.device without alsa.card"},
      {"malformed api pair", {{"api.alsa.pcm.card", "2"}, {"api.alsa.pcm.device", "-7"}},
       std::nullopt, "api.alsa.pcm.device '-7' is not a device number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Result<std::optional<AlsaPcmAddress>> got = alsa_pcm_from_sink_properties(c.properties);
    // A failed result holds no value, so the error cases end here, before the value is read.
    if (c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    // Fatal on purpose: once both sides are known to agree, the check of `got.value()` below also
    // covers the reads through `c.expected`.
    ASSERT_EQ(got.value().has_value(), c.expected.has_value());
    if (got.value()) {
      EXPECT_EQ(got.value()->card, c.expected->card);
      EXPECT_EQ(got.value()->device, c.expected->device);
    }
  }
}

namespace {

// The binding's default endpoint opened as the engine opens it: the error of the first step
// that fails (the endpoint question, or the activation), or "" when the device opened.
std::string open_default_endpoint() {
  const CoreAudioBinding& b = alsa_core_audio_binding();
  Result<CoreAudioEndpoint*> found = b.default_render_endpoint();
  if (!found) return "endpoint: " + found.error();
  // The endpoint gets its owner before activation is tried, so it is released on the failing path
  // too. The deleter carries the binding because the release goes through that binding's own
  // functions.
  CoreAudioEndpointPtr endpoint(found.value(), CoreAudioEndpointRelease{&b});
  Result<CoreAudioClient*> client = b.activate(endpoint.get());
  if (!client) return "activate: " + client.error();
  // Held only so that the client is released on return. It is destroyed before `endpoint`, which
  // was declared earlier.
  CoreAudioClientPtr opened(client.value(), CoreAudioClientRelease{&b});
  return "";
}

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const std::string& head) {
  return text.rfind(head, 0) == 0;
}

}  // namespace

// Each question asks the server anew, so the device follows the default sink both ways.
TEST(CoreAudioAlsa, TheEndpointIsTheCardBehindTheSoundServersDefaultSink) {
  if (!pulse_test_server_available()) GTEST_SKIP() << "no PulseAudio server on this machine";
  // The nodes are the playback devices of card 7 device 3 and card 5 device 2. If they existed,
  // activation could succeed or fail differently, and the expectations on its error would say
  // nothing.
  if (::access("/dev/snd/pcmC7D3p", F_OK) == 0 || ::access("/dev/snd/pcmC5D2p", F_OK) == 0) {
    GTEST_SKIP() << "this machine has the cards that the test's sinks name";
  }
  PulseTestServer server = pulse_test_server_prepare();
  ASSERT_TRUE(pulse_test_server_start(server));
  ASSERT_TRUE(pactl("load-module module-null-sink sink_name=h \"sink_properties='device.description=Headset "
                    "alsa.card=7 alsa.device=3 device.api=alsa'\""));
  ASSERT_TRUE(pactl("load-module module-null-sink sink_name=p \"sink_properties='device.description=Pipewire_Out "
                    "api.alsa.pcm.card=5 api.alsa.pcm.device=2'\""));
  // The broken `alsa.*` pair sits beside a good api pair that equals the one of sink `p`. An
  // answer of hw:5,2 for this sink would mean that the bad pair had been passed over.
  ASSERT_TRUE(pactl("load-module module-null-sink sink_name=m \"sink_properties='device.description=Mixed "
                    "alsa.card=7 alsa.device=junk api.alsa.pcm.card=5 api.alsa.pcm.device=2'\""));

  EXPECT_EQ(open_default_endpoint(), "endpoint: the default output 'Speakers_A' has no ALSA card");
  ASSERT_TRUE(pactl("set-default-sink h"));
  // The failure itself proves the choice: the error names the device that activation tried. Only
  // the head is compared, as the reason after it comes from the machine.
  EXPECT_PRED2(starts_with, open_default_endpoint(), "activate: hw:7,3: ");
  ASSERT_TRUE(pactl("set-default-sink p"));
  EXPECT_PRED2(starts_with, open_default_endpoint(), "activate: hw:5,2: ");
  ASSERT_TRUE(pactl("set-default-sink m"));
  // The error has to come from the endpoint question, before any device is tried.
  EXPECT_EQ(open_default_endpoint(), "endpoint: the default output 'Mixed' has malformed ALSA "
                                     "properties: alsa.device 'junk' is not a device number");
  ASSERT_TRUE(pactl("set-default-sink a"));
  EXPECT_EQ(open_default_endpoint(), "endpoint: the default output 'Speakers_A' has no ALSA card");

  // Unloading by module name removes every null sink at once, those loaded above and the server's
  // own, so no default sink is left.
  ASSERT_TRUE(pactl("unload-module module-null-sink"));
  EXPECT_EQ(open_default_endpoint(), "endpoint: the sound server has no default output");
  pulse_test_server_remove(server);
}

TEST(CoreAudioAlsa, WithoutASoundServerTheDefaultCardIsTakenAndWithoutACardThereIsNone) {
  if (::access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
  // Prepared but not started, so that a sound server already running on the machine cannot answer
  // in its place.
  PulseTestServer server = pulse_test_server_prepare();  // a socket where no server listens
  EXPECT_EQ(open_default_endpoint(), "endpoint: no sound card");
  pulse_test_server_remove(server);
}

TEST(CoreAudioVirtual, TheRealtimeEventTicksOncePerPeriod) {
  core_audio_virtual_reset();
  VirtualEndpointSpec spec;
  // The first figure counts units of 100 ns: 200000 x 100 ns = 20 ms. The same figure is passed to
  // `initialize` below.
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
  // 48000 frames a second x 0.020 s = 960 frames, one period.
  EXPECT_EQ(frames, 960u);
  // With ticks at 20, 40 and 60 ms the third wait cannot end before 60 ms. An event that was
  // already set at the start, or that ticked twice in a period, would end it sooner. Only the
  // lower bound is checked, since a busy machine can delay a wait but not shorten it.
  for (int i = 0; i < 3; ++i) b.wait_for_event(client.get(), 100);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
}
