// Voice side of the worker: synth banks, drum sampler with its buses and the layer voices, fed by
// the worker's drained messages and rendered once per frame. Worker thread only; handling and
// rendering allocate nothing.
#include "audio/voice_stage.h"

#include <fmt/format.h>

#include <limits>

#include "audio/stats.h"

namespace {

// Marks "no kick yet". Frame 0 is a real frame number, so the top value stands for none instead of
// zero.
constexpr std::uint64_t kNoKick = std::numeric_limits<std::uint64_t>::max();

template <std::size_t N>
int non_empty(const std::array<std::vector<float>, N>& buffers) {
  int n = 0;
  for (const auto& b : buffers) n += b.empty() ? 0 : 1;
  return n;
}

}  // namespace

// Pairs with the plain `new` in voice_stage_from_samples; a null pointer is fine, as deleting null
// does nothing.
void VoiceStageDeleter::operator()(VoiceStage* s) const noexcept {
  delete s;
}

Result<VoiceSetup> voice_stage_new() { return voice_stage_load(sample_file_bytes); }

// Drums load before layers, and the first failure returns its error with a prefix naming the set,
// before any stage is allocated.
Result<VoiceSetup> voice_stage_load(SampleLookup lookup) {
  Result<DrumSamples> drums = load_drum_samples(lookup);
  if (!drums) return Error{fmt::format("Drum sample load failed: {}", drums.error())};
  Result<LayerSamples> layers = load_layer_samples(lookup);
  if (!layers) return Error{fmt::format("Layer sample load failed: {}", layers.error())};
  VoiceSetup out;
  // Both counts have to be taken before the moves below, which hand the buffers over to the stage.
  out.drum_samples = non_empty(drums->buffers);
  // The choir is one buffer, not an array, so it adds at most one: three filled bells and a choir
  // give 4.
  out.layer_samples = non_empty(layers->bells) + (layers->choir.empty() ? 0 : 1);
  out.stage = voice_stage_from_samples(std::move(drums).value(), std::move(layers).value());
  return out;
}

// Takes over both sample sets. The buses start as identity and stay so until a DrumBusFxSet
// message gives them settings.
VoiceStagePtr voice_stage_from_samples(DrumSamples drums, LayerSamples layers) {
  VoiceStagePtr s(new VoiceStage);
  s->drum_samples = std::move(drums);
  s->layer_samples = std::move(layers);
  s->drums = drum_voice_pool();
  for (DrumBusFx& b : s->buses) b = drum_bus_identity();
  s->pad = pad_bank_new();
  layer_voices_reset(s->layers);
  s->last_kick_frame = kNoKick;
  return s;
}

// Returns true once a message has been applied and false for a kind that is not a voice matter,
// leaving the stage untouched. What each slot of `v` means depends on the kind. Notes start with
// the config held at that moment, so a config message has to be handled before the notes meant to
// use it.
bool voice_stage_handle(VoiceStage& s, EngineMessage& m, std::uint64_t now, float sr) noexcept {
  const float* v = m.v;
  switch (m.kind) {
    case MessageKind::BassNote:
      bass_note_on(s.bass, v[0], v[1], v[2], v[3], now, s.bass_config, sr);
      return true;
    case MessageKind::PadNote:
      pad_note_on(s.pad, v[0], v[1], v[2], v[3], now, s.pad_config, sr);
      return true;
    case MessageKind::LeadNote:
      lead_note_on(s.lead, v[0], v[1], v[2], v[3], now, s.lead_config, sr);
      return true;
    // Gets the bank as well as the config, whereas PadConfigSet below replaces the config alone.
    case MessageKind::PadReleaseSet:
      pad_release_set(s.pad, s.pad_config, v[0], now, sr);
      return true;
    case MessageKind::BassConfigSet:
      // Values are matched by position, so the field order of the config structs must agree with
      // the sender's slot order. The oscillator type travels as text.
      s.bass_config = BassConfig{v[0], v[1], v[2], v[3], v[4],  v[5],
                                 v[6], v[7], v[8], v[9], v[10], osc_type_from_name(m.text)};
      return true;
    case MessageKind::PadConfigSet:
      s.pad_config = PadConfig{v[0], v[1], v[2], v[3], v[4], v[5], osc_type_from_name(m.text)};
      return true;
    case MessageKind::LeadConfigSet:
      s.lead_config =
          LeadConfig{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], osc_type_from_name(m.text)};
      return true;
    case MessageKind::DrumHit:
      trigger_drum(s.drums, v[0], v[1], v[2], m.text, now, sr, s.last_kick_frame);
      return true;
    case MessageKind::DrumConfigSet:
      s.drum_config = DrumConfig{v[0], v[1], v[2]};
      return true;
    case MessageKind::DrumBusFxSet:
      for (int b = 0; b < 3; ++b) {
        // Six values per bus, back to back: bus 0 reads v[0] to v[5], bus 2 reads v[12] to v[17],
        // so the message needs at least 18 slots.
        const float* p = v + 6 * b;
        drum_bus_set(s.buses[b], DrumBusSettings{p[0], p[1], p[2], p[3], p[4], p[5]}, sr);
      }
      return true;
    case MessageKind::SubBassNote:
      subbass_note_on(s.layers, v[0], v[1], v[2], v[3], now, sr);
      return true;
    case MessageKind::SawLeadNote:
      saw_lead_note_on(s.layers, v[0], v[1], v[2], v[3], now, sr);
      return true;
    case MessageKind::BellNote:
      bell_note_on(s.layers, s.layer_samples, v[0], v[1], v[2], now, sr);
      return true;
    case MessageKind::ChoirNote:
      choir_note_on(s.layers, v[0], v[1], v[2], now, sr);
      return true;
    case MessageKind::PluckNote:
      pluck_note_on(s.layers, v[0], v[1], v[2], now, sr);
      return true;
    case MessageKind::Crash:
      crash_on(s.layers, s.settings, v[0], v[1], now, sr);
      return true;
    default:
      return false;
  }
}

// Renders `n` frames starting at `now`. `n` must not exceed kMaxSpan, the size of the stack
// buffers, and `out` must hold `n` frames; neither is checked here.
void voice_stage_render(VoiceStage& s, std::uint64_t now, std::size_t n, float sr,
                        VoiceFrame* out) noexcept {
  // These buffers start uninitialised, so each bank must write all `n` values, zeros when silent,
  // because the loop at the end copies them unconditionally.
  float bass[kMaxSpan];
  float pad[kMaxSpan];
  float lead[kMaxSpan];
  bass_bank_render_span(s.bass, now, n, s.bass_config, sr, bass);
  pad_bank_render_span(s.pad, now, n, s.pad_config, sr, pad);
  lead_bank_render_span(s.lead, now, n, s.lead_config, sr, lead);
  float drums[kMaxSpan];
  render_drums_span(s.drums, now, n, s.drum_samples, s.drum_config, s.buses, drums);
  float sub_bass[kMaxSpan], bell[kMaxSpan], pluck[kMaxSpan];
  float choir[kMaxSpan], saw_lead[kMaxSpan], crash[kMaxSpan];
  subbass_bank_render_span(s.layers, s.settings, now, n, sr, sub_bass);
  bell_bank_render_span(s.layers, s.layer_samples, s.settings, now, n, bell);
  pluck_bank_render_span(s.layers, s.settings, now, n, pluck);
  choir_bank_render_span(s.layers, s.layer_samples, s.settings, now, n, choir);
  saw_lead_bank_render_span(s.layers, s.settings, now, n, sr, saw_lead);
  crash_bank_render_span(s.layers, s.settings, now, n, crash);
  // Turns one array per voice into one struct per frame: bass[5] ends up in out[5].bass.
  for (std::size_t i = 0; i < n; ++i) {
    VoiceFrame& f = out[i];
    f.bass = bass[i];
    f.drums = drums[i];
    f.pad = pad[i];
    f.lead = lead[i];
    f.sub_bass = sub_bass[i];
    f.bell = bell[i];
    f.pluck = pluck[i];
    f.choir = choir[i];
    f.saw_lead = saw_lead[i];
    f.crash = crash[i];
  }
}

// A span of one through the same path, so single frames and spans share their rendering code.
VoiceFrame voice_stage_frame(VoiceStage& s, std::uint64_t now, float sr) noexcept {
  VoiceFrame f;
  voice_stage_render(s, now, 1, sr, &f);
  return f;
}

std::optional<std::uint64_t> voice_stage_last_kick_frame(const VoiceStage& s) noexcept {
  if (s.last_kick_frame == kNoKick) return std::nullopt;
  return s.last_kick_frame;
}

// Replaces the banks outright, so sounding voices are cut rather than released. Configs, samples
// and the last kick frame survive, and the buses go through drum_bus_clear_state instead of
// returning to identity.
void voice_stage_panic(VoiceStage& s) noexcept {
  s.bass = BassBank{};
  s.pad = pad_bank_new();
  s.lead = LeadBank{};
  s.drums = drum_voice_pool();
  layer_voices_reset(s.layers);
  for (DrumBusFx& b : s.buses) drum_bus_clear_state(b);
}

// Bus settings were applied for the old rate, so every bus falls back to identity until the next
// DrumBusFxSet arrives with the new one. Identity needs no rate, hence the unnamed parameter.
// Voices are not touched.
void voice_stage_rate_changed(VoiceStage& s, float) noexcept {
  for (DrumBusFx& b : s.buses) b = drum_bus_identity();
}

// Covers bass, pad, lead and drums; the layer voices have no part in the result. The drum pool
// also needs the samples to work out its answer.
FullFrames voice_stage_full_frames(const VoiceStage& s, std::uint64_t now,
                                   std::size_t n) noexcept {
  return FullFrames{bank_full_frames(s.bass, now, n), bank_full_frames(s.pad, now, n),
                    bank_full_frames(s.lead, now, n),
                    drum_pool_full_frames(s.drums, s.drum_samples, now, n)};
}

// Each count is stored separately, so a reader running alongside may see a mix of old and new
// values.
void voice_stage_publish_stats(const VoiceStage& s) noexcept {
  EngineStats& st = engine_stats();
  stats_store(st.bass_active_voices, bank_active_count(s.bass));
  stats_store(st.drum_active_voices, bank_active_count(s.drums));
  stats_store(st.pad_active_voices, bank_active_count(s.pad));
  stats_store(st.lead_active_voices, bank_active_count(s.lead));
}
