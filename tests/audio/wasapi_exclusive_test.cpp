// Exclusive-mode output on virtual endpoints: the open's refusals and texts, the render thread's
// rounds, its failures and its close, and the fallback to shared mode.
#include "audio/wasapi_exclusive.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include <fmt/format.h>

#include "audio/engine.h"
#include "audio/engine_log.h"
#include "audio/output.h"
#include "audio/stats.h"
#include "counts_since.h"
#include "support/own_process.h"
#include "support/test_env.h"
#include "sys/core_audio_virtual.h"
#include "sys/virtual_audio.h"

// Allocations made by the render thread while a test watches it. The replacement operators
// pair malloc with free themselves, which GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Atomic because the test thread switches it while the render thread reads it.
std::atomic<bool> g_watch_render_thread{false};
// Grows only while the flag is on and the caller is a render thread, so what the test thread
// allocates between rounds does not count.
std::atomic<long> g_render_thread_allocations{0};
}  // namespace

// Replaces the allocator for the whole test program, so it runs on many threads and must not
// allocate anything itself; the thread name goes into a fixed array. Linux keeps 15 characters of
// a thread name plus the terminator, so synth-wasapi-render is compared in its cut form,
// synth-wasapi-re. With the flag off, the cost is one relaxed load.
void* operator new(std::size_t n) {
  if (g_watch_render_thread.load(std::memory_order_relaxed)) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strncmp(name, "synth-wasapi-re", 15) == 0) g_render_thread_allocations.fetch_add(1);
  }
  // malloc(0) may return null, but operator new has to return a usable pointer, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized form have to
// give it back with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// These counters last as long as the process, so tests that share a process compare differences
// and not absolute counts.
EngineStats& stats() { return engine_stats(); }

// The index counts single samples, not frames: the left sample of frame f is at 2 * f and the
// right one at 2 * f + 1. Copying the bytes avoids reading an int16 through a byte pointer.
std::int16_t i16_at(const std::vector<std::uint8_t>& bytes, std::size_t sample) {
  std::int16_t v = 0;
  std::memcpy(&v, bytes.data() + 2 * sample, 2);
  return v;
}

float f32_at(const std::vector<std::uint8_t>& bytes, std::size_t sample) {
  float v = 0;
  std::memcpy(&v, bytes.data() + 4 * sample, 4);
  return v;
}

// The outcome depends on what the machine permits, so success by either route and failure all
// count. A thread that tries once adds one to the total, whichever line it logs.
int priority_outcome_lines(const std::string& text) {
  int n = 0;
  for (const char* line : {"audio thread elevated to MMCSS Pro Audio (task index: ",
                           "audio thread priority elevated to TIME_CRITICAL",
                           "SetThreadPriority(TIME_CRITICAL) failed"}) {
    for (std::size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1)) ++n;
  }
  return n;
}

// Gives each test empty virtual devices for both ways out: the exclusive endpoints, and the shared
// backend that the output falls back to.
class Exclusive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine log is read back by some tests, so it has to live in a directory that belongs to
    // this test.
    use_private_tmpdir();
    audio_output_select(virtual_audio_backend());
    virtual_audio_reset();
    core_audio_select(virtual_core_audio_binding());
    core_audio_virtual_reset();
  }
  // With manual pace the device signals when the test pumps it. The first round is the exception:
  // it runs as soon as the stream opens.
  static VirtualEndpointSpec manual() {
    VirtualEndpointSpec spec;
    spec.pace = VirtualEventPace::Manual;
    return spec;
  }
  // The consumer is passed by reference. A successful open takes it and leaves its ring null,
  // while a refusal leaves it in place, so the same ends can be used for another try.
  Result<ExclusiveOpened> open(float rate = 48000.0f) { return open_wasapi_exclusive(rate, ends.consumer); }
  void push(const std::vector<StereoFrame>& frames) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it. A short push is
    // still recorded as a failure.
    ASSERT_EQ(ring_push(ends.producer, frames.data(), frames.size()), frames.size());
  }

  RingEnds ends = ring_buffer_new();
};

}  // namespace

TEST(ExclusivePeriod, TheDefaultPeriodIsAlignedTo128ByteBuffers) {
  // Periods are in units of 100 ns, so 100000 is 10 ms. The last two fields are the expected
  // results.
  struct Case {
    std::int64_t default_period, minimum_period;
    std::uint32_t rate, block_align, frames;
    std::int64_t period;
  };
  const Case cases[] = {
      {100000, 30000, 48000, 8, 480, 100000},  // 10 ms at 48 kHz: 10.00 ms
      {100000, 30000, 44100, 8, 432, 97959},   // 441 frames down to 27 x 16: 9.80 ms
      {100000, 30000, 44100, 4, 416, 94331},   // 16-bit frames align in units of 32
      {20000, 30000, 48000, 8, 144, 30000},    // a default below the minimum takes the minimum
      {29500, 29500, 44100, 8, 144, 32653},    // 128 frames fall below the minimum's 131: one unit more
  };
  for (const Case& c : cases) {
    // At 44100 Hz with 8-byte frames, 10 ms is 441 frames or 3528 bytes. Cut down to whole blocks
    // of 128 bytes that is 3456 bytes, or 432 frames, and 432 / 44100 s comes to 97959 units.
    Result<AlignedPeriod> a = exclusive_aligned_period({c.default_period, c.minimum_period}, c.rate, c.block_align);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->frames, c.frames) << c.default_period << " at " << c.rate;
    EXPECT_EQ(a->period, c.period) << c.default_period << " at " << c.rate;
  }
  // A period of 0 is an error with its own text, not a buffer of no frames. A rate of 0 is refused
  // as well.
  EXPECT_EQ(exclusive_aligned_period({0, 0}, 48000, 8).error(), "device period of 0 frames");
  EXPECT_FALSE(exclusive_aligned_period({100000, 30000}, 0, 8).ok());
}

// Converting a NaN or an out-of-range float to an integer is undefined in C++, so these inputs
// need fixed answers: NaN and negatives give 0, and too large a value gives the maximum. Fractions
// are dropped, not rounded, as 44100.9 shows.
TEST(ExclusiveFormat, TheWorkerRateBecomesAnIntegerRateByTruncationWithSaturation) {
  EXPECT_EQ(exclusive_format_rate(48000.0f), 48000u);
  EXPECT_EQ(exclusive_format_rate(44100.9f), 44100u);
  EXPECT_EQ(exclusive_format_rate(-5.0f), 0u);
  EXPECT_EQ(exclusive_format_rate(std::nanf("")), 0u);
  EXPECT_EQ(exclusive_format_rate(1e12f), std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Exclusive, OpensAtTheWorkerRateAndReportsFormatPeriodAndBuffer) {
  // The tail is the part of the start text that differs between cases, from the sample rate to the
  // buffer size.
  struct Case {
    float rate;
    bool accepts_f32;
    const char* tail;
    WaveFormat format;
  };
  // The frame size decides the buffer: at 44100 Hz, 8-byte frames give 432 frames or 9.80 ms,
  // while 4-byte frames have to align in steps of 32 and give 416 frames or 9.43 ms.
  const Case cases[] = {
      {48000.0f, true, "sample rate: 48000Hz, channels: 2, format: F32, period: 10.00ms, buffer: 480 frames)",
       wave_format_f32_stereo(48000)},
      {44100.0f, true, "sample rate: 44100Hz, channels: 2, format: F32, period: 9.80ms, buffer: 432 frames)",
       wave_format_f32_stereo(44100)},
      {44100.0f, false, "sample rate: 44100Hz, channels: 2, format: I16, period: 9.43ms, buffer: 416 frames)",
       wave_format_i16_stereo(44100)},
  };
  for (const Case& c : cases) {
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    spec.accepts_f32 = c.accepts_f32;
    const std::string id = core_audio_virtual_add_endpoint(spec);
    // A successful open keeps the consumer, so each case needs a ring of its own.
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(c.rate, e.consumer);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->start_text,
              std::string("Native audio engine started on 'Speakers (Virtual)' via WASAPI EXCLUSIVE (") + c.tail);
    EXPECT_EQ(e.consumer.ring, nullptr);  // the render thread holds it now
    EXPECT_TRUE(stats().wasapi_exclusive_active.load());
    // Polled, because a thread that has just started may not be listed under its name yet.
    EXPECT_TRUE(wait_until([] { return count_threads_named("synth-wasapi-render") == 1; }));

    const std::optional<WaveFormat> f = core_audio_virtual_format(id);
    ASSERT_TRUE(f);
    // 0xFFFE marks the extensible form of the wave format. It adds 22 bytes after the basic
    // header, which is the cb_size checked below, and the sub-format there tells float from
    // integer samples.
    EXPECT_EQ(f->format_tag, 0xFFFE);
    EXPECT_EQ(f->channels, 2);
    EXPECT_EQ(f->samples_per_sec, c.format.samples_per_sec);
    // Bytes per second are the rate times the frame size: 44100 * 8 = 352800 for F32 and 44100 * 4
    // = 176400 for I16.
    EXPECT_EQ(f->avg_bytes_per_sec, c.format.samples_per_sec * (c.accepts_f32 ? 8u : 4u));
    EXPECT_EQ(f->block_align, c.accepts_f32 ? 8 : 4);
    EXPECT_EQ(f->bits_per_sample, c.accepts_f32 ? 32 : 16);
    EXPECT_EQ(f->cb_size, 22);
    EXPECT_EQ(f->valid_bits_per_sample, f->bits_per_sample);
    // The mask 3 has the bits for front left and front right set.
    EXPECT_EQ(f->channel_mask, 3u);
    EXPECT_EQ(f->sub_format, c.accepts_f32 ? WaveSubFormat::IeeeFloat : WaveSubFormat::Pcm);

    exclusive_output_close(r->output);
    EXPECT_FALSE(stats().wasapi_exclusive_active.load());
    EXPECT_TRUE(wait_until([] { return count_threads_named("synth-wasapi-render") == 0; }));
    EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
    // Exactly one Stop: the closing side and the render thread must not both stop the stream.
    EXPECT_EQ(core_audio_virtual_calls(id, CoreAudioOp::Stop), 1);
  }
}

TEST_F(Exclusive, AVendorApoNameInAnyCaseIsRefusedWithTheNameAsRead) {
  // The flag says whether the name is refused. Letter case does not matter, and bytes outside
  // ASCII have to come back untouched in the message. The last name is one letter short of a
  // refused one, so a near match is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"Speakers (Realtek Audio Console)", true},
      {"SPEAKERS (REALTEK AUDIO CONSOLE)", true},
      {"Kaiuttimet (ReAlTeK AuDiO CoNsOlE) \xC3\x84\xC3\x84NI", true},
      {"Nahimic mirroring device", true},
      {"Headphones (DTS:X Ultra)", true},
      {"Creative Super X-Fi Headset", true},
      {"Speakers (Realtek(R) Audio)", false},
      {"Realtek Audio Consol", false},
  };
  for (const auto& [name, refused] : cases) {
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    spec.name = name;
    const std::string id = core_audio_virtual_add_endpoint(spec);
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(48000.0f, e.consumer);
    EXPECT_EQ(r.ok(), !refused) << name;
    // The checks below apply to refusals alone.
    if (!refused) continue;
    EXPECT_EQ(r.error(), fmt::format("device '{}' is a known vendor-APO driver \xE2\x80\x94 skipping exclusive "
                                     "mode and falling through to Virtual/shared",
                                     name));
    // The refusal rests on the name alone: the device has not even been activated, so its driver
    // sees nothing of the attempt.
    EXPECT_EQ(core_audio_virtual_calls(id, CoreAudioOp::Activate), 0) << name;
    EXPECT_NE(e.consumer.ring, nullptr) << name;
  }
}

// The name serves the refusal list and the start text. If it cannot be read, the open goes on with
// the word unknown in its place and does not fail.
TEST_F(Exclusive, AnUnreadableNameIsCheckedAsUnknownAndMatchesNothing) {
  VirtualEndpointSpec spec = manual();
  spec.name_unreadable = true;
  core_audio_virtual_add_endpoint(spec);
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // that the text begins this way.
  EXPECT_EQ(r->start_text.rfind("Native audio engine started on 'unknown' via WASAPI EXCLUSIVE (", 0), 0u);
}

// F32 in its plain form is chosen ahead of dropping to I16, although this endpoint takes 16-bit
// samples as well. The plain form carries no extra bytes, hence the cb_size of 0.
TEST_F(Exclusive, ADeviceThatTakesOnlyThePlainFormOfAFormatIsOpenedInThatForm) {
  VirtualEndpointSpec spec = manual();
  spec.accepts_extensible = false;
  const std::string id = core_audio_virtual_add_endpoint(spec);
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->start_text.find("format: F32"), std::string::npos);
  const std::optional<WaveFormat> f = core_audio_virtual_format(id);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->format_tag, kWaveFormatIeeeFloat);
  EXPECT_EQ(f->cb_size, 0);
  EXPECT_EQ(f->block_align, 8);
}

TEST_F(Exclusive, ASixteenBitDeviceGetsClampedTruncatedSamplesAndNaNAsZero) {
  VirtualEndpointSpec spec = manual();
  spec.accepts_f32 = false;
  const std::string id = core_audio_virtual_add_endpoint(spec);
  // Pushed before the open because the first round runs at once and would otherwise find the ring
  // empty.
  push({{1.5f, -1.5f}, {0.5f, -0.5f}, {std::nanf(""), 0.0f}, {1.0f, -1.0f}, {0.25f, -2.0f}});
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(r->start_text.find("format: I16"), std::string::npos);
  ASSERT_TRUE(core_audio_virtual_wait_rounds(id, 1));
  const std::vector<std::uint8_t> bytes = core_audio_virtual_written(id);
  // 10 ms at 48000 Hz is 480 frames, at two 16-bit samples per frame.
  ASSERT_EQ(bytes.size(), 480u * 4);
  // Samples are clamped to the range -1 to 1, multiplied by 32767 and cut toward zero: 0.5 gives
  // 16383.5 and then 16383, and 0.25 gives 8191.75 and then 8191. The lowest value is therefore
  // -32767, not -32768. NaN becomes 0.
  const std::int16_t want[] = {32767, -32767, 16383, -16383, 0, 0, 32767, -32767, 8191, -32767};
  for (std::size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(i16_at(bytes, i), want[i]) << "sample " << i;
  // The ring held 5 frames, so the other 475 of the period have to be silence and not leftovers in
  // the buffer.
  for (std::size_t i = std::size(want); i < 960; ++i) ASSERT_EQ(i16_at(bytes, i), 0) << "sample " << i;
}

// F32 is tried first and I16 second, and the message keeps both reasons, since either one alone
// would not explain the refusal.
TEST_F(Exclusive, ADeviceThatRefusesBothFormatsGivesBothErrorsAndTheRate) {
  VirtualEndpointSpec spec = manual();
  spec.accepts_f32 = false;
  spec.accepts_i16 = false;
  const std::string id = core_audio_virtual_add_endpoint(spec);
  Result<ExclusiveOpened> r = open(44100.0f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "device 'Speakers (Virtual)' refused both F32 (format not supported) and I16 (format not "
            "supported) stereo @ 44100Hz exclusive");
  // The caller still needs the consumer for the shared stream that follows a refusal.
  EXPECT_NE(ends.consumer.ring, nullptr);
  EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
}

TEST_F(Exclusive, ARateMoreThanHalfAHertzFromTheWorkersIsRefused) {
  // A reported rate of 0 leaves the endpoint to report the rate it was opened with; another value
  // makes it claim that rate instead.
  struct Case {
    float worker_rate;
    std::uint32_t reported_rate;
    const char* error;  // null: opens
  };
  // The format takes the truncated rate, so 48000.4 is off by 0.4 Hz and opens, while 48000.6 is
  // off by 0.6 Hz and is refused. The text truncates the worker's rate too, which is why both
  // numbers read 48000 in that refusal.
  const Case cases[] = {
      {48000.4f, 0, nullptr},
      {48000.6f, 0,
       "device 'Speakers (Virtual)' negotiated 48000Hz but worker is at 48000Hz; refusing to pitch-shift"},
      {48000.0f, 44100,
       "device 'Speakers (Virtual)' negotiated 44100Hz but worker is at 48000Hz; refusing to pitch-shift"},
  };
  for (const Case& c : cases) {
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    spec.reported_rate = c.reported_rate;
    core_audio_virtual_add_endpoint(spec);
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(c.worker_rate, e.consumer);
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << c.worker_rate;
    } else {
      ASSERT_FALSE(r.ok()) << c.worker_rate;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Exclusive, EachRefusedStepNamesItsOperationAndHandsTheConsumerBack) {
  // The fault text is passed on word for word after the name of the operation. Some messages name
  // the device as well.
  struct Case {
    CoreAudioOp op;
    const char* error;
  };
  const Case cases[] = {
      {CoreAudioOp::DefaultEndpoint, "WASAPI GetDefaultAudioEndpoint failed: boom"},
      {CoreAudioOp::Activate, "WASAPI Activate failed on 'Speakers (Virtual)': boom"},
      {CoreAudioOp::GetDevicePeriod, "WASAPI GetDevicePeriod failed: boom"},
      {CoreAudioOp::Initialize, "WASAPI Initialize(exclusive) failed on 'Speakers (Virtual)': boom"},
      {CoreAudioOp::SetEventHandle, "WASAPI SetEventHandle failed: boom"},
      {CoreAudioOp::GetService, "WASAPI GetService failed: boom"},
      {CoreAudioOp::Start, "WASAPI Start failed: boom"},
  };
  for (const Case& c : cases) {
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    // Without call numbers the fault hits from the first call of the operation on.
    spec.faults = {{c.op, "boom"}};
    const std::string id = core_audio_virtual_add_endpoint(spec);
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(48000.0f, e.consumer);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // However far the open got, a refusal has to undo it: the consumer is back, no client stays
    // open and the output is not marked active. A failing Start is the hardest case here, as the
    // client is already set up by then.
    EXPECT_NE(e.consumer.ring, nullptr) << c.error;
    EXPECT_EQ(core_audio_virtual_open_clients(id), 0) << c.error;
    EXPECT_FALSE(stats().wasapi_exclusive_active.load()) << c.error;
  }

  // After the reset there is no endpoint at all, which gives the same operation a different
  // reason.
  core_audio_virtual_reset();
  EXPECT_EQ(open().error(), "WASAPI GetDefaultAudioEndpoint failed: no render endpoint");
  VirtualEndpointSpec no_period = manual();
  no_period.period = {0, 0};
  core_audio_virtual_add_endpoint(no_period);
  // The fixture's own ring is used a second time here. That works because the refusal just before
  // it handed the consumer back.
  EXPECT_EQ(open().error(), "WASAPI AlignPeriod failed: device period of 0 frames");
}

TEST_F(Exclusive, AFailingBufferSizeAtTheOpenStillOpensWithABufferOfZeroFrames) {
  VirtualEndpointSpec spec = manual();
  // The first number is the call at which the fault begins and the second is how many calls fail.
  // Only the open's own request fails here, and the requests made by the rounds succeed.
  spec.faults = {{CoreAudioOp::GetBufferSize, "not yet", 1, 1}};
  const std::string id = core_audio_virtual_add_endpoint(spec);
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  // The size asked for at the open goes into the start text. Rendering does not depend on it: a
  // round asks again and still writes 480 frames.
  EXPECT_NE(r->start_text.find("period: 10.00ms, buffer: 0 frames)"), std::string::npos) << r->start_text;
  ASSERT_TRUE(core_audio_virtual_wait_rounds(id, 1));
  EXPECT_EQ(core_audio_virtual_frames_written(id), 480u);
}

TEST_F(Exclusive, ARoundPlaysWhatTheRingHoldsAndCountsOnlyTheMissingFramesAsOneUnderrun) {
  const std::string id = core_audio_virtual_add_endpoint(manual());
  // Both starting values are taken before the open, because the first round may run before the
  // open returns.
  const CountsSince counted;
  const std::uint64_t total_ns = stats().callback_total_ns.load();
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  // The first round runs at once, on an empty ring.
  ASSERT_TRUE(core_audio_virtual_wait_rounds(id, 1));
  EXPECT_EQ(counted(&EngineStatsSnapshot::callback_count), 1u);
  // Silence counts as rendered: samples_rendered grows by the frames handed to the device, whether
  // or not the ring had them.
  EXPECT_EQ(counted(&EngineStatsSnapshot::samples_rendered), 480u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 1u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_frames), 480u);
  EXPECT_EQ(stats().ring_fill_frames.load(), 0u);
  for (std::uint8_t b : core_audio_virtual_written(id)) ASSERT_EQ(b, 0);

  std::vector<StereoFrame> frames(600);
  // The left values rise from frame to frame, so a lost, repeated or swapped frame is noticed,
  // while the right channel stays constant.
  for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = {0.001f * static_cast<float>(i), -0.5f};
  push(frames);
  ASSERT_TRUE(core_audio_virtual_pump(id, 1));  // 480 of 600 frames: nothing missing
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 1u);
  EXPECT_EQ(stats().ring_fill_frames.load(), 120u);
  ASSERT_TRUE(core_audio_virtual_pump(id, 1));  // 120 frames, then 360 of silence
  EXPECT_EQ(counted(&EngineStatsSnapshot::callback_count), 3u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::samples_rendered), 1440u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 2u);
  // 480 frames were missing in the first round and 360 in the third, 840 in all but just two
  // events. The second round found 600 frames for its 480 and adds nothing.
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_frames), 840u);
  // The longest round cannot be shorter than the average of the three, so this holds however fast
  // the machine is. A maximum left by an earlier test can only be larger.
  EXPECT_GE(stats().callback_max_ns.load(), (stats().callback_total_ns.load() - total_ns) / 3);

  const std::vector<std::uint8_t> bytes = core_audio_virtual_written(id);
  ASSERT_EQ(bytes.size(), 1440u * 8);
  for (std::size_t i = 0; i < 600; ++i) {
    // The silent first period comes before the pushed data, so pushed frame i is device frame 480
    // + i.
    ASSERT_EQ(f32_at(bytes, 2 * (480 + i)), frames[i].left) << i;
    ASSERT_EQ(f32_at(bytes, 2 * (480 + i) + 1), -0.5f) << i;
  }
  // Device frames 1080 to 1439 are the part of the third round that the ring could not fill.
  for (std::size_t s = 2 * 1080; s < 2 * 1440; ++s) ASSERT_EQ(f32_at(bytes, s), 0.0f) << s;
}

TEST_F(Exclusive, TheScratchGrowsWhenTheDeviceAsksForMoreThan4096Frames) {
  VirtualEndpointSpec spec = manual();
  // Sets the device buffer directly, past the 4096 frames that the scratch starts with.
  spec.buffer_frames = 5000;
  const std::string id = core_audio_virtual_add_endpoint(spec);
  std::vector<StereoFrame> frames(5000);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // No two frames are alike, so a copy that stops at 4096 frames or starts over from the
    // beginning does not compare equal.
    frames[i] = {static_cast<float>(i) / 5000.0f, -static_cast<float>(i) / 5000.0f};
  }
  // Filled before the open so that the first round, which asks for all 5000 frames, finds them.
  // The push also checks that the ring can hold that many.
  push(frames);
  const CountsSince counted;
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(core_audio_virtual_wait_rounds(id, 1));
  const std::vector<std::uint8_t> bytes = core_audio_virtual_written(id);
  ASSERT_EQ(bytes.size(), 5000u * 8);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_EQ(f32_at(bytes, 2 * i), frames[i].left) << i;
    ASSERT_EQ(f32_at(bytes, 2 * i + 1), frames[i].right) << i;
  }
  EXPECT_EQ(counted(&EngineStatsSnapshot::underrun_events), 0u);
  EXPECT_EQ(counted(&EngineStatsSnapshot::samples_rendered), 5000u);
}

TEST_F(Exclusive, RoundsAllocateNothingOnceTheBuffersAreSized) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace the allocator";
#endif
  // Both formats are tried because I16 output needs a conversion that F32 output does not.
  for (const bool sixteen_bit : {false, true}) {
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    spec.accepts_f32 = !sixteen_bit;
    const std::string id = core_audio_virtual_add_endpoint(spec);
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(48000.0f, e.consumer);
    ASSERT_TRUE(r.ok()) << r.error();
    // One more full round before counting starts, so that work done once at the start is not
    // mistaken for a cost of each round.
    ASSERT_TRUE(core_audio_virtual_pump(id, 1));
    const std::vector<StereoFrame> period(480, StereoFrame{0.5f, -0.5f});
    // Cleared before the flag goes on; the other way round, an allocation could be counted and
    // then wiped out.
    g_render_thread_allocations = 0;
    g_watch_render_thread = true;
    for (int i = 0; i < 50; ++i) {
      // Every other round finds the ring empty and plays silence.
      if (i % 2 == 0) {
        ASSERT_EQ(ring_push(e.producer, period.data(), period.size()), 480u);
      }
      // Returns once the round is done, so its allocations are counted before the next push or the
      // end of the watch.
      ASSERT_TRUE(core_audio_virtual_pump(id, 1));
    }
    // Switched off while the output is still open, so what the thread does while it closes is not
    // counted.
    g_watch_render_thread = false;
    EXPECT_EQ(g_render_thread_allocations.load(), 0) << (sixteen_bit ? "I16" : "F32");
  }
}

TEST_F(Exclusive, ClosingWhileTheThreadWaitsReturnsWithinAboutOneEventWait) {
  const std::string id = core_audio_virtual_add_endpoint(manual());
  Result<ExclusiveOpened> r = open();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(core_audio_virtual_wait_rounds(id, 1));  // no event will come
  // Timing starts when the first round is over and the thread is left waiting for a signal. The
  // close cannot count on the device to wake it, so the wait itself has to end after a while.
  const auto start = std::chrono::steady_clock::now();
  exclusive_output_close(r->output);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::milliseconds(250));
  // After the close the handle no longer counts as open, which is what makes the second close
  // below harmless.
  EXPECT_FALSE(r->output.open());
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
  EXPECT_EQ(core_audio_virtual_calls(id, CoreAudioOp::Stop), 1);
  EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
  exclusive_output_close(r->output);  // a second close finds nothing to do
  EXPECT_EQ(core_audio_virtual_calls(id, CoreAudioOp::Stop), 1);
}

TEST_F(Exclusive, AFailedRenderStepEndsTheThreadOnceAndLeavesTheOutputMarkedActiveUntilClosed) {
  struct Case {
    // The number in the fault is the call that fails first. GetBufferSize was called once by the
    // open, so its second call is in the first round; the other two operations fail in the second
    // round.
    VirtualFault fault;
    const char* line;
  };
  const Case cases[] = {
      {{CoreAudioOp::GetBufferSize, "device removed", 2}, "[native audio] WASAPI GetBufferSize failed: device removed\n"},
      {{CoreAudioOp::GetBuffer, "device removed", 2}, "[native audio] WASAPI GetBuffer failed: device removed\n"},
      {{CoreAudioOp::ReleaseBuffer, "device removed", 2}, "[native audio] WASAPI ReleaseBuffer failed: device removed\n"},
  };
  // Read once and raised by one per case below, so a thread that reports the same failure twice
  // breaks the count.
  std::uint64_t errors = stats().stream_errors.load();
  for (const Case& c : cases) {
    // A new capture per case keeps the lines of earlier cases out of the search.
    StderrCapture err;
    core_audio_virtual_reset();
    VirtualEndpointSpec spec = manual();
    spec.faults = {c.fault};
    const std::string id = core_audio_virtual_add_endpoint(spec);
    RingEnds e = ring_buffer_new();
    Result<ExclusiveOpened> r = open_wasapi_exclusive(48000.0f, e.consumer);
    ASSERT_TRUE(r.ok()) << r.error();
    // The open asks GetBufferSize once; the first round passes, the second fails.
    if (c.fault.op != CoreAudioOp::GetBufferSize) (void)core_audio_virtual_pump(id, 1);
    // Stopping the stream is the loop's last act.
    ASSERT_TRUE(wait_until([&] { return core_audio_virtual_calls(id, CoreAudioOp::Stop) == 1; })) << c.line;
    EXPECT_TRUE(wait_until([] { return count_threads_named("synth-wasapi-render") == 0; })) << c.line;
    const std::string text = err.text();
    // The same position from both ends means that the line does not occur twice. A missing line
    // would pass this check, which is why the next one is needed.
    EXPECT_EQ(text.find(c.line), text.rfind(c.line)) << text;
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(stats().stream_errors.load(), ++errors) << c.line;
    // The thread does not clear the mark when it fails; the close does. Code that reads the mark
    // therefore learns that the output has not been closed, not that it is still playing.
    EXPECT_TRUE(stats().wasapi_exclusive_active.load()) << c.line;
    exclusive_output_close(r->output);
    EXPECT_FALSE(stats().wasapi_exclusive_active.load()) << c.line;
  }
}

TEST_F(Exclusive, EachRenderThreadRaisesItsPriorityOnceWhenItStarts) {
  StderrCapture err;
  const std::string id = core_audio_virtual_add_endpoint(manual());
  {
    // The inner block ends the first output before the second one is opened on the same endpoint.
    Result<ExclusiveOpened> r = open();
    ASSERT_TRUE(r.ok()) << r.error();
    // Several rounds run before the count, so a thread that raised its priority in every round
    // would log more than one line.
    ASSERT_TRUE(core_audio_virtual_pump(id, 3));
    EXPECT_EQ(priority_outcome_lines(err.text()), 1) << err.text();
  }
  // A rebuilt output has a new render thread, which raises itself again.
  RingEnds again = ring_buffer_new();
  Result<ExclusiveOpened> r = open_wasapi_exclusive(48000.0f, again.consumer);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(core_audio_virtual_pump(id, 3));
  // The capture spans both outputs, so the total is one line from each thread.
  EXPECT_EQ(priority_outcome_lines(err.text()), 2) << err.text();
}

TEST_F(Exclusive, TheOutputStreamPlaysExclusiveAtTheWorkerRateWhenTheDeviceAllowsIt) {
  open_engine_log();
  // A shared device is present as well, so choosing the exclusive endpoint is a real choice. The
  // shared device must end up with no open stream.
  VirtualDeviceSpec shared;
  shared.pace = VirtualPace::Manual;
  const std::string device = virtual_audio_add_device(shared);
  const std::string id = core_audio_virtual_add_endpoint(manual());
  {
    // The consumer is moved in for good: whichever kind of output opens becomes its owner.
    Result<OutputStream> out = open_output_stream(44100.0f, std::move(ends.consumer));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->start_text,
              "Native audio engine started on 'Speakers (Virtual)' via WASAPI EXCLUSIVE (sample rate: "
              "44100Hz, channels: 2, format: F32, period: 9.80ms, buffer: 432 frames)");
    EXPECT_EQ(out->rate, 44100.0f);
    EXPECT_TRUE(out->exclusive.open());
    EXPECT_EQ(virtual_audio_open_streams(device), 0);
    // The bracket ends the prefix of a log line. Searching for it together with the line break
    // makes sure that the start text is a whole entry.
    EXPECT_NE(read_file(engine_log_path()).find("] " + out->start_text + "\n"), std::string::npos);
    EXPECT_EQ(read_file(engine_log_path()).find("WASAPI exclusive unavailable"), std::string::npos);
  }
  // Dropping the output stream joined the render thread (the system forgets it a moment later).
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-wasapi-render") == 0; }));
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
  EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
}

TEST_F(Exclusive, ARefusalIsLoggedAndTheSharedStreamGetsTheConsumer) {
  open_engine_log();
  VirtualDeviceSpec shared;
  shared.pace = VirtualPace::Manual;
  const std::string device = virtual_audio_add_device(shared);
  VirtualEndpointSpec spec = manual();
  // Activate fails after the name has been read, so the logged reason can name the device.
  spec.faults = {{CoreAudioOp::Activate, "Device or resource busy"}};
  core_audio_virtual_add_endpoint(spec);
  // Put in the ring before the open, so that hearing it from the shared stream proves that the
  // consumer survived the refused attempt.
  push(std::vector<StereoFrame>(480, StereoFrame{0.25f, -0.25f}));

  Result<OutputStream> out = open_output_stream(48000.0f, std::move(ends.consumer));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_FALSE(out->exclusive.open());
  const std::string log = read_file(engine_log_path());
  const auto refusal = log.find(
      "] WASAPI exclusive unavailable: WASAPI Activate failed on 'Speakers (Virtual)': Device or resource "
      "busy \xE2\x80\x94 falling back to Virtual/shared\n");
  const auto started = log.find("] Native audio engine started on 'Speakers_A' via Virtual/SHARED");
  ASSERT_NE(refusal, std::string::npos) << log;
  ASSERT_NE(started, std::string::npos) << log;
  // The reason for the fallback has to be in the log ahead of the stream that replaced it.
  EXPECT_LT(refusal, started);

  ASSERT_TRUE(virtual_audio_pump(device, 1));
  const std::vector<float> played = virtual_audio_played(device);
  // 480 frames of two samples. The last index, 959, is the right sample of frame 479, so the first
  // and last checks cover both ends of the pushed data.
  ASSERT_EQ(played.size(), 960u);
  EXPECT_EQ(played[0], 0.25f);
  EXPECT_EQ(played[959], -0.25f);
}

// The whole engine: the worker opens, rebuilds and closes its exclusive outputs.

TEST_F(Exclusive, TheEngineStartsExclusiveAndADeviceChangeRebuildsItOnANewRenderThread) {
  // Run in a process of its own, so the engine is not yet started and the counters begin at 0.
  // That is why absolute counts can be compared below.
  QS_IN_OWN_PROCESS();
  StderrCapture err;
  VirtualDeviceSpec shared;
  shared.pace = VirtualPace::Manual;
  virtual_audio_add_device(shared);
  shared.name = "Headphones_B";
  const std::string b = virtual_audio_add_device(shared);
  const std::string id = core_audio_virtual_add_endpoint(manual());

  Result<std::string> started = start_engine();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->rfind("Native audio engine started on 'Speakers (Virtual)' via WASAPI EXCLUSIVE (sample "
                           "rate: 48000Hz, channels: 2, format: F32, period: 10.00ms, buffer: 480 frames) (drum "
                           "samples loaded: ",
                           0),
            0u)
      << started.value();
  EXPECT_TRUE(stats().wasapi_exclusive_active.load());
  // The worker keeps the ring filled ahead of the device's periods.
  ASSERT_TRUE(wait_until([] { return stats().render_frame.load() >= 24000; }));
  ASSERT_TRUE(core_audio_virtual_pump(id, 5));
  // Five pumped rounds plus the one that ran at the open.
  EXPECT_EQ(stats().callback_count.load(), 6u);
  EXPECT_EQ(stats().underrun_events.load(), 0u);
  EXPECT_EQ(priority_outcome_lines(err.text()), 1);

  // The change is made on the shared backend while the exclusive output is playing, and it still
  // leads to a rebuild.
  virtual_audio_set_default(b);
  ASSERT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 1; }, std::chrono::seconds(3)));
  EXPECT_TRUE(stats().wasapi_exclusive_active.load());
  // One client means that the old output was closed and the new one opened. The shared device
  // stays unused, as the rebuild tries exclusive mode again.
  EXPECT_EQ(core_audio_virtual_open_clients(id), 1);
  EXPECT_EQ(virtual_audio_open_streams(b), 0);
  ASSERT_TRUE(core_audio_virtual_pump(id, 2));
  EXPECT_EQ(priority_outcome_lines(err.text()), 2) << err.text();
  const std::string log = read_file(engine_log_path());
  // If the first text were missing, find would return the largest possible position and the
  // comparison would fail, so this checks presence as well as order.
  EXPECT_LT(log.find("device change detected"), log.rfind("via WASAPI EXCLUSIVE"));
}

TEST_F(Exclusive, AnOutputSilencedByAWriteFailureStaysMarkedActiveUntilTheRebuildClosesIt) {
  QS_IN_OWN_PROCESS();
  VirtualDeviceSpec shared;
  shared.pace = VirtualPace::Manual;
  virtual_audio_add_device(shared);
  shared.name = "Headphones_B";
  const std::string b = virtual_audio_add_device(shared);
  VirtualEndpointSpec spec = manual();
  // Fails from the first write on, so the output breaks right after the engine has started.
  spec.faults = {{CoreAudioOp::ReleaseBuffer, "device removed"}};
  const std::string id = core_audio_virtual_add_endpoint(spec);

  ASSERT_TRUE(start_engine().ok());
  ASSERT_TRUE(wait_until([] { return stats().stream_errors.load() == 1; }));
  // Leaves time for a second error or a rebuild to show up. The unchanged counts then say that a
  // failed output stays silent and that the engine does not replace it on its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stats().stream_errors.load(), 1u);
  EXPECT_TRUE(stats().wasapi_exclusive_active.load());
  EXPECT_EQ(stats().device_rebuilds.load(), 0u);

  // The endpoint is gone too, so the rebuild plays in shared mode.
  core_audio_virtual_set_default(std::nullopt);
  // The change of default device is what leads to the rebuild, not the failure before it.
  virtual_audio_set_default(b);
  ASSERT_TRUE(wait_until([] { return stats().device_rebuilds.load() == 1; }, std::chrono::seconds(3)));
  // Two things have to hold for this: the rebuild closed the broken output, and the new one is a
  // shared stream, which does not set the mark.
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
  EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
  EXPECT_EQ(virtual_audio_open_streams(b), 1);
  const std::string log = read_file(engine_log_path());
  EXPECT_NE(log.find("WASAPI exclusive unavailable: WASAPI GetDefaultAudioEndpoint failed: no render endpoint "
                     "\xE2\x80\x94 falling back to Virtual/shared\n"),
            std::string::npos)
      << log;
}

TEST_F(Exclusive, ARenderThreadThatCannotBeSpawnedEndsTheWorkerAndNotTheProcess) {
  QS_IN_OWN_PROCESS();
  StderrCapture err;
  VirtualDeviceSpec shared;
  shared.pace = VirtualPace::Manual;
  virtual_audio_add_device(shared);
  VirtualEndpointSpec spec = manual();
  // Holds the worker inside Activate for a second, long enough for this thread to change the
  // default stack size before the render thread is created.
  spec.activate_delay = std::chrono::milliseconds(1000);
  const std::string id = core_audio_virtual_add_endpoint(spec);

  // Filled on the starter thread and read after the join, so it needs no lock.
  std::optional<Result<std::string>> started;
  // start_engine blocks until the engine reports or gives up, so it runs on its own thread while
  // this one prepares the failure.
  std::thread starter([&] { started.emplace(start_engine()); });
  // While the worker is inside Activate, make every new thread ask for more stack than the
  // address space holds: the render thread's spawn then fails for real.
  // The worker decodes its samples first, which takes a while in sanitizer builds.
  if (!wait_until([&] { return core_audio_virtual_calls(id, CoreAudioOp::Activate) == 1; },
                  std::chrono::seconds(60))) {
    // A std::thread that is destroyed while still joinable ends the process, so it is joined
    // before the test gives up.
    starter.join();
    FAIL() << "the worker never reached the endpoint";
  }
  pthread_attr_t saved;
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  // The saved defaults are initialised by this call itself, so they are restored and destroyed
  // only if it succeeded.
  const bool got = pthread_getattr_default_np(&saved) == 0;
  // 2^50 bytes is eight times the 2^47 that a 64-bit Linux process usually has for itself, so no
  // thread with that stack can be created. The default applies to the whole process.
  const bool set = got && pthread_attr_setstacksize(&huge, std::size_t{1} << 50) == 0 &&
                   pthread_setattr_default_np(&huge) == 0;
  const auto waited_from = std::chrono::steady_clock::now();
  // The join comes before the restore, because the huge default has to stay in place until the
  // worker has tried to create the render thread.
  starter.join();
  if (got) {
    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&saved);
  }
  pthread_attr_destroy(&huge);

  // The checks wait until the defaults are back, as a failed ASSERT leaves the test at once and
  // would skip the restore.
  ASSERT_TRUE(set);
  ASSERT_TRUE(started);
  ASSERT_FALSE(started->ok());
  EXPECT_EQ(started->error(), "Audio engine setup timed out (5 seconds)");
  // The error speaks of 5 seconds, but it arrives as soon as the worker ends. The wait is about
  // the one second that Activate was held, not the full time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - waited_from, std::chrono::seconds(2));
  EXPECT_NE(err.text().find("Failed to spawn synth-wasapi-render thread: "), std::string::npos) << err.text();
  EXPECT_FALSE(stats().wasapi_exclusive_active.load());
  EXPECT_EQ(core_audio_virtual_open_clients(id), 0);
  // The worker is gone, and a later message is answered with an error instead of being queued for
  // nobody.
  EXPECT_TRUE(wait_until([] { return count_threads_named("synth-audio-worker") == 0; }));
  EXPECT_EQ(post_engine_message(engine_message(MessageKind::Panic)).error(), "Audio engine not running");
}

// The test run's server has null sinks only: its default output has no card to open.
TEST(ExclusiveOnThisMachine,
     ADefaultSinkWithoutACardIsLoggedAsTheRefusalAndTheEngineStartsOnPulseAudio) {
  // The fixture is not used here, so no virtual device is selected and the engine works with the
  // backends of the machine.
  QS_IN_OWN_PROCESS();
  if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no PulseAudio test server";
  // A server address alone does not prove that there is an output, so the backend is asked too
  // before the engine is started.
  if (!pulse_audio_backend().default_output_device()) GTEST_SKIP() << "the PulseAudio output is not available";
  // Has to come before the start, since the engine log read below is written in this directory.
  use_private_tmpdir();
  Result<std::string> started = start_engine();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_NE(started->find("via PulseAudio/SHARED (sample rate: "), std::string::npos) << started.value();
  EXPECT_FALSE(engine_stats().wasapi_exclusive_active.load());
  const std::string log = read_file(engine_log_path());
  // The log is where the refusal can be seen: the start itself succeeds and its text names just
  // the shared output.
  EXPECT_NE(log.find("WASAPI exclusive unavailable: WASAPI GetDefaultAudioEndpoint failed: the default "
                     "output 'Speakers_A' has no ALSA card \xE2\x80\x94 falling back to PulseAudio/shared\n"),
            std::string::npos)
      << log;
}
