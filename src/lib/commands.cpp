// The command bodies: checks in the order the page's arguments are taken, then one post.
#include "lib/commands.h"

#include <atomic>
#include <initializer_list>
#include <utility>

#include "audio/engine.h"

namespace {

// Null stands for the default route, post_engine_message, so nothing has to be set before normal
// use.
std::atomic<MessagePoster> g_poster{nullptr};

// One argument waiting to be checked. Its place in a list decides both when it is checked and
// where its value lands in the message, so reordering a list changes the message layout as well as
// which error is reported first.
struct Check {
  const char* name;
  float value;
  F32Range range;
};

// Validates each value in order and appends the accepted ones to the message's numbers;
// stops at the first failure (notices printed before it stay printed).
Status check_into(EngineMessage& m, std::initializer_list<Check> checks) {
  for (const Check& c : checks) {
    Result<float> v = validate_f32(c.name, c.value, c.range);
    if (!v) return Error{std::move(v).error()};
    // Stores the value validate_f32 returned, not the raw argument. Writing at m.count lets a
    // second call carry on where the first stopped, which synth_config relies on. Capacity is not
    // tested here, so m.v needs room for the longest list, the 18 numbers of
    // native_drum_fx_config.
    m.v[m.count++] = v.value();
  }
  return ok_status();
}

// Common path of the commands that carry numbers only. A failed check returns before the post, so
// a partly filled message is discarded and a command takes effect with all its values or not at
// all.
Status post_checked(MessageKind kind, std::initializer_list<Check> checks) {
  EngineMessage m;
  m.kind = kind;
  if (Status s = check_into(m, checks); !s) return s;
  return commands_post(std::move(m));
}

// Message layout shared by the voices that take a length: freq, velocity, duration, delay. The
// callers differ only in the message kind.
Status note(MessageKind kind, float freq, float velocity, float duration_sec, float delay_sec) {
  using namespace command_ranges;
  return post_checked(kind, {{"freq", freq, kFreq},
                             {"velocity", velocity, kVelocity},
                             {"duration_sec", duration_sec, kNoteDuration},
                             {"delay_sec", delay_sec, kDelay}});
}

// Variant for voices without a duration. The delay is therefore the third number here and the
// fourth in note(), and code reading the message must go by its kind.
Status layer_note(MessageKind kind, float freq, float velocity, float delay_sec) {
  using namespace command_ranges;
  return post_checked(
      kind,
      {{"freq", freq, kFreq}, {"velocity", velocity, kVelocity}, {"delay_sec", delay_sec, kDelay}});
}

// The three voice settings: gain, then the oscillator name, then the remaining numbers.
Status synth_config(MessageKind kind, float gain, std::string osc_type,
                    std::initializer_list<Check> rest) {
  EngineMessage m;
  m.kind = kind;
  // The gain is checked on its own so that its error comes before one about the oscillator name,
  // and that one before the remaining numbers. This also makes the gain the first number of the
  // message, with rest following it.
  if (Status s = check_into(m, {{"gain", gain, command_ranges::kGain}}); !s) return s;
  Result<std::string> osc = validate_osc_type(std::move(osc_type));
  if (!osc) return Error{std::move(osc).error()};
  if (Status s = check_into(m, rest); !s) return s;
  // The accepted name is moved in only once every number has passed.
  m.text = std::move(osc).value();
  return commands_post(std::move(m));
}

}  // namespace

// Passing null brings back the default route.
void commands_set_poster(MessagePoster poster) {
  g_poster.store(poster);
}

Status commands_post(EngineMessage message) {
  // Loaded once into a local, so the null test and the call use the same pointer even if the
  // setter runs in between. Relaxed order is enough for the pointer itself, but it does not make
  // other data written by the setting thread visible; a poster that depends on such data needs its
  // own synchronisation.
  MessagePoster p = g_poster.load(std::memory_order_relaxed);
  return p ? p(std::move(message)) : post_engine_message(std::move(message));
}

Status native_bass_note(float freq, float velocity, float duration_sec, float delay_sec) {
  return note(MessageKind::BassNote, freq, velocity, duration_sec, delay_sec);
}

Status native_drum_hit(std::string sample, float pitch, float velocity, float delay_sec) {
  using namespace command_ranges;
  // Checked before any number, so an overlong name wins over a bad pitch. The limit counts bytes,
  // not characters: 64 bytes pass, 65 do not, and a non-ASCII UTF-8 character uses up several.
  if (sample.size() > kMaxDrumSampleBytes) return Error{"drum sample name too long"};
  EngineMessage m;
  m.kind = MessageKind::DrumHit;
  Status s = check_into(m, {{"pitch", pitch, kPitch},
                            {"velocity", velocity, kVelocity},
                            {"delay_sec", delay_sec, kDelay}});
  if (!s) return s;
  // The name travels in the text field; the numbers hold only pitch, velocity and delay.
  m.text = std::move(sample);
  return commands_post(std::move(m));
}

Status native_pad_note(float freq, float velocity, float duration_sec, float delay_sec) {
  return note(MessageKind::PadNote, freq, velocity, duration_sec, delay_sec);
}

// Sends the release time alone under its own message kind, whereas native_pad_config_full sends
// the complete set. Both use the same range, whose lower end is 0.001 and not zero.
Status native_pad_config(float release) {
  return post_checked(MessageKind::PadReleaseSet,
                      {{"release", release, command_ranges::kEnvelopeTime}});
}

Status native_lead_note(float freq, float velocity, float duration_sec, float delay_sec) {
  return note(MessageKind::LeadNote, freq, velocity, duration_sec, delay_sec);
}

Status native_bass_config(float gain, std::string osc_type, float amp_attack, float amp_decay,
                          float amp_sustain, float amp_release, float filter_base_freq,
                          float filter_octaves, float filter_attack, float filter_decay,
                          float filter_sustain, float filter_release) {
  using namespace command_ranges;
  // Eleven numbers result: the gain, four for the amplitude envelope, then the filter's base
  // frequency, octaves and envelope. The filter base frequency is thus the sixth. Sustains are
  // levels and take kUnit; the other envelope stages are times.
  return synth_config(MessageKind::BassConfigSet, gain, std::move(osc_type),
                      {{"amp_attack", amp_attack, kEnvelopeTime},
                       {"amp_decay", amp_decay, kEnvelopeTime},
                       {"amp_sustain", amp_sustain, kUnit},
                       {"amp_release", amp_release, kEnvelopeTime},
                       {"filter_base_freq", filter_base_freq, kFilterFreq},
                       {"filter_octaves", filter_octaves, kOctaves},
                       {"filter_attack", filter_attack, kEnvelopeTime},
                       {"filter_decay", filter_decay, kEnvelopeTime},
                       {"filter_sustain", filter_sustain, kUnit},
                       {"filter_release", filter_release, kEnvelopeTime}});
}

Status native_pad_config_full(float gain, std::string osc_type, float attack, float decay,
                              float sustain, float release, float detune_cents) {
  using namespace command_ranges;
  // Six numbers, the gain first and the detune last.
  return synth_config(MessageKind::PadConfigSet, gain, std::move(osc_type),
                      {{"attack", attack, kEnvelopeTime},
                       {"decay", decay, kEnvelopeTime},
                       {"sustain", sustain, kUnit},
                       {"release", release, kEnvelopeTime},
                       {"detune_cents", detune_cents, kDetune}});
}

Status native_lead_config(float gain, std::string osc_type, float attack, float decay,
                          float sustain, float release, float detune_cents, float filter_base_freq,
                          float filter_octaves) {
  using namespace command_ranges;
  // Eight numbers. The first six follow the pad's layout, and the two filter values come after the
  // detune.
  return synth_config(MessageKind::LeadConfigSet, gain, std::move(osc_type),
                      {{"attack", attack, kEnvelopeTime},
                       {"decay", decay, kEnvelopeTime},
                       {"sustain", sustain, kUnit},
                       {"release", release, kEnvelopeTime},
                       {"detune_cents", detune_cents, kDetune},
                       {"filter_base_freq", filter_base_freq, kFilterFreq},
                       {"filter_octaves", filter_octaves, kOctaves}});
}

// The three gains go in one message, so one refused value leaves the other two unsent as well.
Status native_drum_config(float kick_gain, float snare_gain, float hat_gain) {
  using namespace command_ranges;
  return post_checked(MessageKind::DrumConfigSet, {{"kick_gain", kick_gain, kGain},
                                                   {"snare_gain", snare_gain, kGain},
                                                   {"hat_gain", hat_gain, kGain}});
}

// The parameter is a reference to an array of exactly 18, so an array of another length does not
// compile. The index is drum * 6 + field: the snare is drum 1 and its peak gain field 3, giving
// v[9].
Status native_drum_fx_config(const float (&v)[18]) {
  using namespace command_ranges;
  return post_checked(MessageKind::DrumBusFxSet, {{"kick_hp_freq", v[0], kFilterFreq},
                                                  {"kick_lp_freq", v[1], kFilterFreq},
                                                  {"kick_peak_freq", v[2], kFilterFreq},
                                                  {"kick_peak_gain_db", v[3], kGainDb},
                                                  {"kick_dist_amount", v[4], kDrive},
                                                  {"kick_dist_wet", v[5], kUnit},
                                                  {"snare_hp_freq", v[6], kFilterFreq},
                                                  {"snare_lp_freq", v[7], kFilterFreq},
                                                  {"snare_peak_freq", v[8], kFilterFreq},
                                                  {"snare_peak_gain_db", v[9], kGainDb},
                                                  {"snare_dist_amount", v[10], kDrive},
                                                  {"snare_dist_wet", v[11], kUnit},
                                                  {"hat_hp_freq", v[12], kFilterFreq},
                                                  {"hat_lp_freq", v[13], kFilterFreq},
                                                  {"hat_peak_freq", v[14], kFilterFreq},
                                                  {"hat_peak_gain_db", v[15], kGainDb},
                                                  {"hat_dist_amount", v[16], kDrive},
                                                  {"hat_dist_wet", v[17], kUnit}});
}

Status native_master_input_gain(float gain) {
  return post_checked(MessageKind::MasterInputGainSet, {{"gain", gain, command_ranges::kGain}});
}

Status native_master_eq_config(float low_freq, float low_gain_db, float mid_freq, float mid_gain_db,
                               float high_freq, float high_gain_db) {
  using namespace command_ranges;
  // Frequency and gain alternate, band by band. Each value is checked on its own; the three
  // frequencies are not compared with each other.
  return post_checked(MessageKind::MasterEqSet, {{"low_freq", low_freq, kFilterFreq},
                                                 {"low_gain_db", low_gain_db, kGainDb},
                                                 {"mid_freq", mid_freq, kFilterFreq},
                                                 {"mid_gain_db", mid_gain_db, kGainDb},
                                                 {"high_freq", high_freq, kFilterFreq},
                                                 {"high_gain_db", high_gain_db, kGainDb}});
}

Status native_master_saturation_config(float amount, float wet) {
  using namespace command_ranges;
  // The two ranges differ at the top: the amount ends at 0.99, while the wet share may reach 1.
  return post_checked(MessageKind::SaturationSet,
                      {{"amount", amount, kDrive}, {"wet", wet, kUnit}});
}

Status native_effects_config(float reverb_wet, float reverb_decay, float delay_wet,
                             float delay_feedback, float chorus_wet, float chorus_rate,
                             float chorus_depth_ms) {
  using namespace command_ranges;
  // The reverb decay shares the feedback range, which ends at 0.95. A loop fed back at a gain of 1
  // or more would not die away, so these two must not be given kUnit like the wet levels.
  return post_checked(MessageKind::EffectsSet,
                      {{"reverb_wet", reverb_wet, kUnit},
                       {"reverb_decay", reverb_decay, kFeedback},
                       {"delay_wet", delay_wet, kUnit},
                       {"delay_feedback", delay_feedback, kFeedback},
                       {"chorus_wet", chorus_wet, kUnit},
                       {"chorus_rate", chorus_rate, kChorusRate},
                       {"chorus_depth_ms", chorus_depth_ms, kChorusDepth}});
}

Status native_sub_bass_note(float freq, float velocity, float duration_sec, float delay_sec) {
  return note(MessageKind::SubBassNote, freq, velocity, duration_sec, delay_sec);
}

// Bell, pluck and choir take no duration, so they go through layer_note with three numbers.
Status native_bell_note(float freq, float velocity, float delay_sec) {
  return layer_note(MessageKind::BellNote, freq, velocity, delay_sec);
}

Status native_pluck_note(float freq, float velocity, float delay_sec) {
  return layer_note(MessageKind::PluckNote, freq, velocity, delay_sec);
}

Status native_choir_note(float freq, float velocity, float delay_sec) {
  return layer_note(MessageKind::ChoirNote, freq, velocity, delay_sec);
}

Status native_saw_lead_note(float freq, float velocity, float duration_sec, float delay_sec) {
  return note(MessageKind::SawLeadNote, freq, velocity, duration_sec, delay_sec);
}

// There is no frequency either, so the velocity is the first number here and not the second as in
// the note messages.
Status native_crash(float velocity, float delay_sec) {
  using namespace command_ranges;
  return post_checked(MessageKind::Crash,
                      {{"velocity", velocity, kVelocity}, {"delay_sec", delay_sec, kDelay}});
}

// Reads a snapshot instead of posting, so a poster set through commands_set_poster has no effect
// on it.
AudioData native_audio_data() {
  return audio_data_snapshot();
}
