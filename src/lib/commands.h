// The command bodies: each checks its arguments in order, builds one engine message and posts
// it without waiting for the worker. Called by the dispatcher on the command thread.
#pragma once

#include <string>

#include "audio/engine_message.h"
#include "audio/visualizer.h"
#include "lib/validate.h"
#include "sys/result.h"

// Ranges of the page's numeric arguments.
namespace command_ranges {
inline constexpr F32Range kFreq{16.0f, 20000.0f};
inline constexpr F32Range kVelocity{0.0f, 1.0f};
inline constexpr F32Range kNoteDuration{0.0f, 60.0f};
inline constexpr F32Range kRecordingDuration{1.0f, 600.0f};
inline constexpr F32Range kDelay{0.0f, 10.0f};
inline constexpr F32Range kPitch{0.0f, 127.0f};
inline constexpr F32Range kEnvelopeTime{0.001f, 60.0f};  // attacks, decays, releases
inline constexpr F32Range kUnit{0.0f, 1.0f};             // sustains, wets
inline constexpr F32Range kGain{0.0f, 4.0f};
inline constexpr F32Range kFilterFreq{20.0f, 20000.0f};  // filter, drum bus and EQ frequencies
inline constexpr F32Range kOctaves{0.0f, 10.0f};
inline constexpr F32Range kDetune{0.0f, 200.0f};
inline constexpr F32Range kGainDb{-24.0f, 24.0f};
inline constexpr F32Range kDrive{0.0f, 0.99f};     // distortion and saturation amounts
inline constexpr F32Range kFeedback{0.0f, 0.95f};  // reverb decay, echo feedback
inline constexpr F32Range kChorusRate{0.05f, 10.0f};
inline constexpr F32Range kChorusDepth{0.0f, 5.0f};
}  // namespace command_ranges

inline constexpr std::size_t kMaxDrumSampleBytes = 64;

// Where the bodies hand their messages: `post_engine_message` unless a test or a benchmark
// routes them elsewhere before the first command.
using MessagePoster = Status (*)(EngineMessage message);
void commands_set_poster(MessagePoster poster);
Status commands_post(EngineMessage message);

Status native_bass_note(float freq, float velocity, float duration_sec, float delay_sec);
Status native_drum_hit(std::string sample, float pitch, float velocity, float delay_sec);
Status native_pad_note(float freq, float velocity, float duration_sec, float delay_sec);
Status native_pad_config(float release);
Status native_lead_note(float freq, float velocity, float duration_sec, float delay_sec);
Status native_bass_config(float gain, std::string osc_type, float amp_attack, float amp_decay,
                          float amp_sustain, float amp_release, float filter_base_freq,
                          float filter_octaves, float filter_attack, float filter_decay,
                          float filter_sustain, float filter_release);
Status native_pad_config_full(float gain, std::string osc_type, float attack, float decay,
                              float sustain, float release, float detune_cents);
Status native_lead_config(float gain, std::string osc_type, float attack, float decay,
                          float sustain, float release, float detune_cents, float filter_base_freq,
                          float filter_octaves);
Status native_drum_config(float kick_gain, float snare_gain, float hat_gain);
// Six numbers per drum, kick then snare then hat: hp_freq, lp_freq, peak_freq, peak_gain_db,
// dist_amount, dist_wet.
Status native_drum_fx_config(const float (&values)[18]);
Status native_master_input_gain(float gain);
Status native_master_eq_config(float low_freq, float low_gain_db, float mid_freq, float mid_gain_db,
                               float high_freq, float high_gain_db);
Status native_master_saturation_config(float amount, float wet);
Status native_effects_config(float reverb_wet, float reverb_decay, float delay_wet,
                             float delay_feedback, float chorus_wet, float chorus_rate,
                             float chorus_depth_ms);
Status native_sub_bass_note(float freq, float velocity, float duration_sec, float delay_sec);
Status native_bell_note(float freq, float velocity, float delay_sec);
Status native_pluck_note(float freq, float velocity, float delay_sec);
Status native_choir_note(float freq, float velocity, float delay_sec);
Status native_saw_lead_note(float freq, float velocity, float duration_sec, float delay_sec);
Status native_crash(float velocity, float delay_sec);
// A copy of the visualizer snapshot; never fails and never waits on the worker.
AudioData native_audio_data();
