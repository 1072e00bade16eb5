// The audio worker. It alone touches the sound state; between blocks it takes device-change
// notices and drains the message queue, and it renders only while fewer than 24,000 frames wait
// in the ring, so the device stays fed while it drains, rebuilds or sleeps.
#include "audio/worker.h"

#include <chrono>
#include <optional>
#include <thread>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <fmt/format.h>

#include "audio/engine_log.h"
#include "audio/output.h"
#include "audio/platform.h"
#include "audio/ring.h"
#include "audio/stages.h"
#include "audio/stats.h"
#include "sys/audio_output.h"

// Holds the sound state and drives it: messages change the voice and master stages, each block
// runs through voices, master and ring, and the output drains the ring. Set-up builds voices,
// master, ring and output in that order and reports the result; after that a single loop takes a
// device notice, empties the message queue and renders one block or sleeps. The frame counter
// `now` is the common clock of messages and rendering and runs on over a rebuild. A rebuild swaps
// the output and its ring but keeps the stages, which are only told of a new rate.
struct AudioWorker {
  float sr = 0.0f;
  std::uint64_t now = 0;
  std::string device_name;
  VoiceStagePtr voices;
  MasterStagePtr master;
  RingProducer producer;
  std::optional<OutputStream> output;
  StereoFrame block[kBlockFrames] = {};
};

void AudioWorkerDeleter::operator()(AudioWorker* w) const noexcept { delete w; }

namespace {

std::string read_device_name(const AudioBackend& lib, const AudioDevice& device) {
  Result<std::string> name = lib.device_name(device);
  return name.ok() ? std::move(name).value() : std::string("unknown");
}

void count_received(const EngineMessage& m) noexcept {
  EngineStats& s = engine_stats();
  switch (m.kind) {
    case MessageKind::BassNote: stats_add(s.bass_notes_received, 1); break;
    case MessageKind::DrumHit: stats_add(s.drum_hits_received, 1); break;
    case MessageKind::PadNote: stats_add(s.pad_notes_received, 1); break;
    case MessageKind::LeadNote: stats_add(s.lead_notes_received, 1); break;
    case MessageKind::PadReleaseSet: stats_add(s.pad_config_updates, 1); break;
    default: break;
  }
}

}  // namespace

// Panic goes to both stages. Everything else is offered to the voice stage first, and only what it
// does not accept reaches the master stage.
void audio_worker_handle(AudioWorker& w, EngineMessage& m) noexcept {
  count_received(m);
  if (m.kind == MessageKind::Panic) {
    voice_stage_panic(*w.voices);
    master_stage_panic(*w.master, w.sr);
    return;
  }
  if (voice_stage_handle(*w.voices, m, w.now, w.sr)) return;
  (void)master_stage_handle(*w.master, m, w.now, w.sr);
}

namespace {

// Filter and envelope tails decay through the denormal range, where every multiplication costs
// the processor a hundred cycles or more; the block is rendered with denormals read and written
// as zero (far below anything audible), and the thread's previous mode restored after it.
struct FlushDenormals {
#if defined(__SSE__)
  // Read before the constructor's body sets the new bits, so it holds the mode to restore; or-ing
  // keeps the other control bits, such as rounding.
  unsigned saved = _mm_getcsr();
  FlushDenormals() noexcept { _mm_setcsr(saved | 0x8040u); }  // flush-to-zero, denormals-are-zero
  ~FlushDenormals() { _mm_setcsr(saved); }
#endif
};

}  // namespace

// Both stages render from the same start frame, so `now` moves on only after them. The master
// turns the voice frames into one mono signal, copied to both channels. Starting at now = 512, the
// block covers frames 512 to 767 and the published render_frame is 768.
void audio_worker_render_block(AudioWorker& w) noexcept {
  const FlushDenormals flush;
  master_stage_begin_block(*w.master, w.sr);
  VoiceFrame voices[kBlockFrames];
  voice_stage_render(*w.voices, w.now, kBlockFrames, w.sr, voices);
  // Kicks start only when messages are handled, between blocks.
  const std::optional<std::uint64_t> last_kick = voice_stage_last_kick_frame(*w.voices);
  float y[kBlockFrames];
  master_stage_render(*w.master, voices, kBlockFrames, last_kick, w.now, w.sr, y);
  for (std::size_t i = 0; i < kBlockFrames; ++i) w.block[i] = StereoFrame{y[i], y[i]};
  w.now += kBlockFrames;
  (void)ring_push(w.producer, w.block, kBlockFrames);
  stats_store(engine_stats().render_frame, w.now);
  voice_stage_publish_stats(*w.voices);
}

const StereoFrame* audio_worker_block(const AudioWorker& w) noexcept { return w.block; }

FullFrames audio_worker_full_frames(const AudioWorker& w) noexcept {
  return voice_stage_full_frames(*w.voices, w.now, kBlockFrames);
}

Result<AudioWorkerPtr> audio_worker_new_offline(float sr) {
  AudioWorkerPtr w(new AudioWorker);
  w->sr = sr;
  Result<VoiceSetup> voices = voice_stage_new();
  if (!voices.ok()) return Error{voices.error()};
  w->voices = std::move(voices->stage);
  w->master = master_stage_new(sr);
  // The consumer end is dropped at once, so nothing drains this ring; callers read the block
  // itself through audio_worker_block.
  w->producer = ring_buffer_new().producer;
  return w;
}

namespace {

enum class RebuildOutcome { Rebuilt, NoOutput };

RebuildOutcome rebuild_output(AudioWorker& w) {
  engine_log("device change detected, rebuilding stream");
  // The old output must stop first: its callbacks read the ring replaced below, and a device held
  // in exclusive mode cannot be opened a second time.
  w.output.reset();
  const AudioBackend& lib = audio_output();
  const std::optional<AudioDevice> device = lib.default_output_device();
  if (!device) {
    engine_log("no default output device after change; engine will be silent until next rebuild");
    log_no_device_cause(lib);
    return RebuildOutcome::NoOutput;
  }
  std::string name = read_device_name(lib, *device);
  RingEnds ends = ring_buffer_new();
  w.producer = std::move(ends.producer);
  Result<OutputStream> opened = open_output_stream(w.sr, std::move(ends.consumer));
  if (!opened.ok()) {
    engine_log(fmt::format("rebuild failed: {}", opened.error()));
    return RebuildOutcome::NoOutput;
  }
  w.output.emplace(std::move(opened).value());
  const float new_rate = w.output->rate;
  // The output was opened with the old rate and reports the one it runs at; the stages are touched
  // only if the two differ. Going from 44100 to 48000 does so, while 48000 to 48000.3 keeps the
  // old value.
  if (sample_rate_differs(w.sr, new_rate)) {
    engine_log(fmt::format("sample rate changed: {}Hz \xE2\x86\x92 {}Hz; rebuilding SR-dependent state",
                           static_cast<std::uint64_t>(w.sr), static_cast<std::uint64_t>(new_rate)));
    w.sr = new_rate;
    master_stage_rate_changed(*w.master, w.sr);
    voice_stage_rate_changed(*w.voices, w.sr);
  }
  engine_log(fmt::format("stream rebuilt: '{}' \xE2\x86\x92 '{}'", w.device_name, name));
  // Changed only on success, so after failed attempts the next log line still names the last
  // device that was opened.
  w.device_name = std::move(name);
  stats_add(engine_stats().device_rebuilds, 1);
  return RebuildOutcome::Rebuilt;
}

SetupResult setup_failure(std::string text) { return SetupResult{false, std::move(text)}; }

}  // namespace

void audio_worker_main(QueueReceiver<EngineMessage> messages,
                       QueueReceiver<DeviceChangeNotice> device_changes,
                       QueueSender<SetupResult> setup) {
  open_engine_log();
  engine_log("worker thread starting");
  timer_resolution_once();

  AudioWorkerPtr w(new AudioWorker);
  const AudioBackend& lib = audio_output();

  Result<VoiceSetup> voices = voice_stage_new();
  if (!voices.ok()) {
    (void)setup.try_send(setup_failure(voices.error()));
    return;
  }
  const int drum_count = voices->drum_samples;
  const int layer_count = voices->layer_samples;
  w->voices = std::move(voices->stage);

  const std::optional<AudioDevice> device = lib.default_output_device();
  if (!device) {
    log_no_device_cause(lib);
    (void)setup.try_send(setup_failure("No default output device available"));
    return;
  }
  Result<OutputConfig> config = lib.default_output_config(*device);
  if (!config.ok()) {
    (void)setup.try_send(setup_failure(fmt::format("Failed to get default config: {}", config.error())));
    return;
  }
  w->sr = static_cast<float>(config->sample_rate);
  w->master = master_stage_new(w->sr);

  RingEnds ends = ring_buffer_new();
  w->producer = std::move(ends.producer);
  Result<OutputStream> opened = open_output_stream(w->sr, std::move(ends.consumer));
  if (!opened.ok()) {
    (void)setup.try_send(setup_failure(opened.error()));
    return;
  }
  w->output.emplace(std::move(opened).value());
  w->device_name = read_device_name(lib, *device);

  (void)setup.try_send(SetupResult{
      true, fmt::format("{} (drum samples loaded: {}, bass voices: {}, pad voices: {}, lead voices: "
                        "{}, layer samples: {})",
                        w->output->start_text, drum_count, 8, 32, 16, layer_count)});
  engine_log(fmt::format("engine started, default device ({}-reported): '{}'", lib.short_name,
                         w->device_name));

  EngineMessage message;
  for (;;) {
    DeviceChangeNotice notice;
    const RecvResult change = device_changes.try_recv(notice);
    if (change == RecvResult::Disconnected) break;
    // One notice is handled per pass. Without an output the worker pauses and looks for the next
    // notice first; if none waits, it goes on taking messages, so the sound state stays current.
    if (change == RecvResult::Received && rebuild_output(*w) == RebuildOutcome::NoOutput) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }

    RecvResult r;
    // The queue is emptied before rendering, so all messages waiting now act from the same start
    // frame. The last result stays in r to tell an empty queue from a disconnected one.
    while ((r = messages.try_recv(message)) == RecvResult::Received) {
      audio_worker_handle(*w, message);
      message.text.clear();
    }
    if (r == RecvResult::Disconnected) break;

    // From an empty, undrained ring, 93 blocks make 23808 frames and one more is rendered, so
    // rendering pauses at 24064, about half a second at 48000 Hz. Below the mark the loop does not
    // sleep, yet still looks at both queues between blocks.
    if (ring_fill(w->producer) >= kLookAheadFrames) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    audio_worker_render_block(*w);
  }
  // The output goes first so that its callbacks stop before the ring and state are released.
  w->output.reset();
}
