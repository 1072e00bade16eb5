// Master side of the worker: the mix with the sidechain duck, effects, master chain,
// visualizer and recording capture, in that order for every frame. A block runs stage by stage:
// each stage depends only on its own past and the stage before it.
#include <utility>

#include "audio/master.h"
#include "audio/recording.h"
#include "audio/stages.h"
#include "audio/visualizer.h"

struct MasterStage {
  MasterChain chain;
  Visualizer visualizer;
  Recording recording;
  std::uint32_t duck_frames = 0;
};

// Defined here because delete needs the complete MasterStage to run its members' destructors.
void MasterStageDeleter::operator()(MasterStage* s) const noexcept {
  delete s;
}

MasterStagePtr master_stage_new(float sr) {
  MasterStagePtr s(new MasterStage);
  s->chain = master_chain_new(sr);
  s->visualizer = visualizer_new(sr);
  s->duck_frames = master_duck_frames(sr);
  init_audio_data_snapshot();
  return s;
}

// True means only that the kind belongs to this stage: the result of start_recording is dropped.
// The message is non-const because StartRecording moves its text out.
bool master_stage_handle(MasterStage& s, EngineMessage& m, std::uint64_t now, float sr) noexcept {
  const float* v = m.v;
  switch (m.kind) {
    case MessageKind::MasterInputGainSet:
      master_set_input_gain(s.chain.state, v[0]);
      return true;
    case MessageKind::MasterEqSet:
      master_set_eq(s.chain.eq, v[0], v[1], v[2], v[3], v[4], v[5], sr);
      return true;
    case MessageKind::SaturationSet:
      master_set_saturation(s.chain.saturation, v[0], v[1]);
      return true;
    case MessageKind::EffectsSet:
      effects_set(s.chain.effects, EffectsSettings{v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
      return true;
    case MessageKind::StartRecording:
      (void)start_recording(s.recording, v[0], std::move(m.text), m.recording, now, sr);
      return true;
    case MessageKind::StopRecording:
      stop_recording(s.recording, sr);
      return true;
    default:
      return false;
  }
}

void master_stage_begin_block(MasterStage& s, float sr) noexcept {
  s.duck_frames = master_duck_frames(sr);
}

// One frame of what master_stage_render does for a block. The visualizer and the recording get the
// sample that has left the limiter's 96-frame line, so at 48000 Hz they run 2 ms behind the
// voices.
float master_stage_frame(MasterStage& s, const VoiceFrame& voices,
                         std::optional<std::uint64_t> last_kick_frame, std::uint64_t now,
                         float sr) noexcept {
  const float duck = master_duck(last_kick_frame, now, s.duck_frames);
  const float y = master_process(s.chain, master_mix(voices, duck));
  visualizer_feed(s.visualizer, y);
  capture_frame(s.recording, y, now, sr);
  return y;
}

// `out` is the only buffer: the mix fills it with dry samples, the chain replaces them in place,
// and only then may the visualizer and the recording read it.
void master_stage_render(MasterStage& s, const VoiceFrame* voices, std::size_t n,
                         std::optional<std::uint64_t> last_kick_frame, std::uint64_t now, float sr,
                         float* out) noexcept {
  master_mix_block(voices, n, last_kick_frame, now, s.duck_frames, out);
  master_process_block(s.chain, out, n);
  visualizer_feed_block(s.visualizer, out, n);
  capture_block(s.recording, out, n, now, sr);
}

// The limiter line, compressor state, saturation and recording are left alone, so the 96 frames
// already in the limiter still play out.
void master_stage_panic(MasterStage& s, float sr) noexcept {
  s.chain.effects = effects_new(sr);  // tails stop and settings return to off
  master_eq_clear(s.chain.eq);
}

// Coefficients depend on the rate, so the whole chain is built anew, which puts input gain, EQ,
// saturation and effects back to their defaults. The recording is not touched.
void master_stage_rate_changed(MasterStage& s, float sr) noexcept {
  s.chain = master_chain_new(sr);
  s.visualizer = visualizer_new(sr);
  s.duck_frames = master_duck_frames(sr);
}
