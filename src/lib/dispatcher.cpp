// The command dispatcher: one arm per page command. Each arm reads its arguments in the
// order the command takes them, calls the body and answers the call exactly once. Only
// `start_native_engine` waits (for the worker's set-up); every other arm returns at once.
#include "lib/dispatcher.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "audio/engine.h"
#include "audio/stats.h"
#include "lib/commands.h"
#include "lib/export_path.h"

namespace {

using nlohmann::json;

// The order must match kNames entry for entry, because command_index returns a position in that
// array and the dispatcher casts it to this type. "native_panic" is at index 20, as is Panic. A
// command added to one list goes at the same place in the other.
enum class Cmd {
  BassNote,
  DrumHit,
  PadNote,
  PadConfig,
  LeadNote,
  BassConfig,
  PadConfigFull,
  LeadConfig,
  DrumConfig,
  DrumFxConfig,
  MasterInputGain,
  MasterEqConfig,
  MasterSaturationConfig,
  EffectsConfig,
  SubBassNote,
  BellNote,
  PluckNote,
  ChoirNote,
  SawLeadNote,
  Crash,
  Panic,
  StartRecording,
  StopRecording,
  AudioDataCmd,
  EngineStats,
  StartEngine,
};

// The length is written out, so an extra name fails to compile. One name too few would compile and
// leave an empty last entry, which an empty command name would match; raise the number only
// together with the list.
constexpr std::array<std::string_view, 26> kNames = {
    "native_bass_note",
    "native_drum_hit",
    "native_pad_note",
    "native_pad_config",
    "native_lead_note",
    "native_bass_config",
    "native_pad_config_full",
    "native_lead_config",
    "native_drum_config",
    "native_drum_fx_config",
    "native_master_input_gain",
    "native_master_eq_config",
    "native_master_saturation_config",
    "native_effects_config",
    "native_sub_bass_note",
    "native_bell_note",
    "native_pluck_note",
    "native_choir_note",
    "native_saw_lead_note",
    "native_crash",
    "native_panic",
    "native_start_recording",
    "native_stop_recording",
    "native_audio_data",
    "native_engine_stats",
    "start_native_engine",
};

// Bit n is set when some command name is n bytes long (12, 15 to 24 and 31).
constexpr std::uint64_t kNameLengths = [] {
  // A name of 64 bytes or more would shift past the width of the type. Since this is evaluated at
  // compile time, that stops the build.
  std::uint64_t bits = 0;
  for (std::string_view n : kNames) bits |= std::uint64_t{1} << n.size();
  return bits;
}();

// Exact, case-sensitive match; most other names fail on their length before any byte is
// compared.
int command_index(std::string_view name) {
  // The size test must come first, as shifting a 64-bit value by 64 or more is undefined. A
  // 13-byte name finds bit 13 clear and returns at once; a 12-byte one goes on to the comparison.
  if (name.size() >= 64 || !(kNameLengths >> name.size() & 1)) return -1;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<int>(i);
  }
  return -1;
}

void answer_error(Invocation& inv, const std::string& text) {
  // Wrapping the text in json makes it a JSON string, so quotes and control characters in a
  // message need no handling here.
  inv.responder.reject(json(text));
}

void answer_done(Invocation& inv, const Status& s) {
  if (s) {
    // The answer is JSON text, so this is the null value and not a string with four letters.
    inv.responder.resolve("null");
  } else {
    answer_error(inv, s.error());
  }
}

void answer_text(Invocation& inv, const Result<std::string>& r) {
  if (r) {
    // The result is turned into a JSON string first, so the page receives quoted text and not raw
    // characters.
    inv.responder.resolve(answer_json_text(json(r.value())));
  } else {
    answer_error(inv, r.error());
  }
}

// Reads the numbers of `keys` in order; at the first failure answers the reader's error.
template <std::size_t N>
bool read_numbers(Invocation& inv, const char* const (&keys)[N], float (&out)[N]) {
  // Both arrays share N, so a key list and a buffer of different lengths do not compile. On false
  // the call has already been rejected: the caller must return without answering, and the slots
  // from the failed key onwards are unset.
  for (std::size_t i = 0; i < N; ++i) {
    auto r = invoke_read_f32(inv, keys[i]);
    if (auto* e = std::get_if<ArgError>(&r)) {
      inv.responder.reject(std::move(e->value));
      return false;
    }
    out[i] = std::get<float>(r);
  }
  return true;
}

// Same contract as read_numbers: false means the error has been answered, and out is left as it
// was.
bool read_text(Invocation& inv, const char* key, std::string& out) {
  auto r = invoke_read_string(inv, key);
  if (auto* e = std::get_if<ArgError>(&r)) {
    inv.responder.reject(std::move(e->value));
    return false;
  }
  out = std::move(std::get<std::string>(r));
  return true;
}

bool read_number(Invocation& inv, const char* key, float& out) {
  // Goes through a one-element array so that the error handling stays in read_numbers.
  const char* const keys[1] = {key};
  float v[1];
  if (!read_numbers(inv, keys, v)) return false;
  out = v[0];
  return true;
}

// Key order is the parameter order of the native_ functions, so a[2] is the duration. The page's
// keys are camel case, while the range checks name the same argument "duration_sec"; an error text
// may hold either spelling, depending on which stage failed.
constexpr const char* kNoteKeys[] = {"freq", "velocity", "durationSec", "delaySec"};
constexpr const char* kLayerNoteKeys[] = {"freq", "velocity", "delaySec"};

// Pattern of the arms that take arguments: read them all, then run the body. Either the reader has
// rejected the call or answer_done answers it, never both.
void arm_bass_note(Invocation& inv) {
  float a[4];
  if (read_numbers(inv, kNoteKeys, a)) answer_done(inv, native_bass_note(a[0], a[1], a[2], a[3]));
}

void arm_drum_hit(Invocation& inv) {
  std::string sample;
  // The name is read first, but its length is checked in the body, after all the reads. A call
  // with an overlong name and no pitch therefore fails on the pitch.
  if (!read_text(inv, "sample", sample)) return;
  constexpr const char* keys[] = {"pitch", "velocity", "delaySec"};
  float a[3];
  if (read_numbers(inv, keys, a))
    answer_done(inv, native_drum_hit(std::move(sample), a[0], a[1], a[2]));
}

void arm_pad_note(Invocation& inv) {
  float a[4];
  if (read_numbers(inv, kNoteKeys, a)) answer_done(inv, native_pad_note(a[0], a[1], a[2], a[3]));
}

void arm_pad_config(Invocation& inv) {
  // Left unset until the read succeeds; it must not be used on the false path.
  float release;
  if (read_number(inv, "release", release)) answer_done(inv, native_pad_config(release));
}

void arm_lead_note(Invocation& inv) {
  float a[4];
  if (read_numbers(inv, kNoteKeys, a)) answer_done(inv, native_lead_note(a[0], a[1], a[2], a[3]));
}

void arm_bass_config(Invocation& inv) {
  float gain;
  std::string osc;
  // The || matters: when the gain fails, the call is already answered and the second reader must
  // not run, or the call could be answered twice.
  if (!read_number(inv, "gain", gain) || !read_text(inv, "oscType", osc)) return;
  // The gain was read separately, so a[0] is the amp attack, the second parameter after the
  // oscillator name.
  constexpr const char* keys[] = {"ampAttack",      "ampDecay",      "ampSustain",   "ampRelease",
                                  "filterBaseFreq", "filterOctaves", "filterAttack", "filterDecay",
                                  "filterSustain",  "filterRelease"};
  float a[10];
  if (!read_numbers(inv, keys, a)) return;
  answer_done(inv, native_bass_config(gain, std::move(osc), a[0], a[1], a[2], a[3], a[4], a[5],
                                      a[6], a[7], a[8], a[9]));
}

void arm_pad_config_full(Invocation& inv) {
  float gain;
  std::string osc;
  if (!read_number(inv, "gain", gain) || !read_text(inv, "oscType", osc)) return;
  constexpr const char* keys[] = {"attack", "decay", "sustain", "release", "detuneCents"};
  float a[5];
  if (!read_numbers(inv, keys, a)) return;
  answer_done(inv, native_pad_config_full(gain, std::move(osc), a[0], a[1], a[2], a[3], a[4]));
}

void arm_lead_config(Invocation& inv) {
  float gain;
  std::string osc;
  if (!read_number(inv, "gain", gain) || !read_text(inv, "oscType", osc)) return;
  // Unlike the bass list, the filter keys come last, so a[5] and a[6] are the base frequency and
  // the octaves.
  constexpr const char* keys[] = {"attack",      "decay",          "sustain",      "release",
                                  "detuneCents", "filterBaseFreq", "filterOctaves"};
  float a[7];
  if (!read_numbers(inv, keys, a)) return;
  answer_done(inv,
              native_lead_config(gain, std::move(osc), a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
}

void arm_drum_config(Invocation& inv) {
  constexpr const char* keys[] = {"kickGain", "snareGain", "hatGain"};
  float a[3];
  if (read_numbers(inv, keys, a)) answer_done(inv, native_drum_config(a[0], a[1], a[2]));
}

void arm_drum_fx_config(Invocation& inv) {
  // Position decides meaning: key i becomes v[i] in native_drum_fx_config, with six keys per drum.
  // The compiler checks only the count, so swapping two keys would quietly feed one setting with
  // another's value. "snarePeakGainDb" is at 9 in both places.
  constexpr const char* keys[] = {
      "kickHpFreq",      "kickLpFreq",    "kickPeakFreq", "kickPeakGainDb", "kickDistAmount",
      "kickDistWet",     "snareHpFreq",   "snareLpFreq",  "snarePeakFreq",  "snarePeakGainDb",
      "snareDistAmount", "snareDistWet",  "hatHpFreq",    "hatLpFreq",      "hatPeakFreq",
      "hatPeakGainDb",   "hatDistAmount", "hatDistWet"};
  float a[18];
  if (read_numbers(inv, keys, a)) answer_done(inv, native_drum_fx_config(a));
}

void arm_master_input_gain(Invocation& inv) {
  float gain;
  if (read_number(inv, "gain", gain)) answer_done(inv, native_master_input_gain(gain));
}

void arm_master_eq_config(Invocation& inv) {
  // Each frequency is followed by its gain, matching the parameter order of
  // native_master_eq_config.
  constexpr const char* keys[] = {"lowFreq",   "lowGainDb", "midFreq",
                                  "midGainDb", "highFreq",  "highGainDb"};
  float a[6];
  if (read_numbers(inv, keys, a)) {
    answer_done(inv, native_master_eq_config(a[0], a[1], a[2], a[3], a[4], a[5]));
  }
}

void arm_master_saturation_config(Invocation& inv) {
  constexpr const char* keys[] = {"amount", "wet"};
  float a[2];
  if (read_numbers(inv, keys, a)) answer_done(inv, native_master_saturation_config(a[0], a[1]));
}

void arm_effects_config(Invocation& inv) {
  // Wet and decay or feedback alternate for the first two effects; the chorus then takes three
  // values.
  constexpr const char* keys[] = {"reverbWet", "reverbDecay", "delayWet",     "delayFeedback",
                                  "chorusWet", "chorusRate",  "chorusDepthMs"};
  float a[7];
  if (read_numbers(inv, keys, a)) {
    answer_done(inv, native_effects_config(a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
  }
}

void arm_sub_bass_note(Invocation& inv) {
  float a[4];
  if (read_numbers(inv, kNoteKeys, a)) {
    answer_done(inv, native_sub_bass_note(a[0], a[1], a[2], a[3]));
  }
}

// Uses the three-key list; kNoteKeys would demand a duration that this command does not take.
void arm_bell_note(Invocation& inv) {
  float a[3];
  if (read_numbers(inv, kLayerNoteKeys, a)) answer_done(inv, native_bell_note(a[0], a[1], a[2]));
}

void arm_pluck_note(Invocation& inv) {
  float a[3];
  if (read_numbers(inv, kLayerNoteKeys, a)) answer_done(inv, native_pluck_note(a[0], a[1], a[2]));
}

void arm_choir_note(Invocation& inv) {
  float a[3];
  if (read_numbers(inv, kLayerNoteKeys, a)) answer_done(inv, native_choir_note(a[0], a[1], a[2]));
}

void arm_saw_lead_note(Invocation& inv) {
  float a[4];
  if (read_numbers(inv, kNoteKeys, a)) {
    answer_done(inv, native_saw_lead_note(a[0], a[1], a[2], a[3]));
  }
}

void arm_crash(Invocation& inv) {
  constexpr const char* keys[] = {"velocity", "delaySec"};
  float a[2];
  if (read_numbers(inv, keys, a)) answer_done(inv, native_crash(a[0], a[1]));
}

void arm_start_recording(Invocation& inv) {
  float duration;
  // Success is answered with the text that native_start_recording returns, not with null. The
  // duration is passed on just as it was read.
  if (read_number(inv, "durationSec", duration)) answer_text(inv, native_start_recording(duration));
}

}  // namespace

std::string dispatcher_audio_data_json(const AudioData& data) {
  std::string out;
  // Room for a typical answer up front, to save regrowing; longer output still fits, as the string
  // grows.
  out.reserve(4096);
  auto put = [&out](float v) {
    // JSON has no form for NaN or infinity. Writing null keeps the element's place, so the later
    // values stay at their index.
    if (!std::isfinite(v)) {
      out += "null";
      return;
    }
    char buf[32];
    // Writes the shortest text that reads back as the same float, so 0.1f gives 0.1, and does so
    // with a point in any locale. The shortest form of a float fits well within 32 bytes.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc{} ? end : buf);
  };
  out += "{\"fft_db\":[";
  for (std::size_t i = 0; i < data.fft_db.size(); ++i) {
    if (i) out += ',';
    put(data.fft_db[i]);
  }
  out += "],\"wave\":[";
  for (std::size_t i = 0; i < data.wave.size(); ++i) {
    if (i) out += ',';
    put(data.wave[i]);
  }
  out += "]}";
  return out;
}

void respond_audio_data(InvokeResponder& responder, const AudioData& data) {
  responder.resolve(dispatcher_audio_data_json(data));
}

void respond_engine_stats(InvokeResponder& responder, const EngineStatsSnapshot& stats) {
  responder.resolve(serialize_engine_stats(stats));
}

bool command_dispatcher(Invocation inv) {
  const int index = command_index(inv.command);
  // False means the name is not one of these commands and nothing has been answered. True means
  // only that the name was known; a command that failed was answered with a rejection and still
  // gives true.
  if (index < 0) return false;
  // The index is within 0 to 25, so the cast gives a listed value. There is no default arm, which
  // lets compilers warn about a missing case; such a command would otherwise return true without
  // an answer.
  switch (static_cast<Cmd>(index)) {
    case Cmd::BassNote:
      arm_bass_note(inv);
      break;
    case Cmd::DrumHit:
      arm_drum_hit(inv);
      break;
    case Cmd::PadNote:
      arm_pad_note(inv);
      break;
    case Cmd::PadConfig:
      arm_pad_config(inv);
      break;
    case Cmd::LeadNote:
      arm_lead_note(inv);
      break;
    case Cmd::BassConfig:
      arm_bass_config(inv);
      break;
    case Cmd::PadConfigFull:
      arm_pad_config_full(inv);
      break;
    case Cmd::LeadConfig:
      arm_lead_config(inv);
      break;
    case Cmd::DrumConfig:
      arm_drum_config(inv);
      break;
    case Cmd::DrumFxConfig:
      arm_drum_fx_config(inv);
      break;
    case Cmd::MasterInputGain:
      arm_master_input_gain(inv);
      break;
    case Cmd::MasterEqConfig:
      arm_master_eq_config(inv);
      break;
    case Cmd::MasterSaturationConfig:
      arm_master_saturation_config(inv);
      break;
    case Cmd::EffectsConfig:
      arm_effects_config(inv);
      break;
    case Cmd::SubBassNote:
      arm_sub_bass_note(inv);
      break;
    case Cmd::BellNote:
      arm_bell_note(inv);
      break;
    case Cmd::PluckNote:
      arm_pluck_note(inv);
      break;
    case Cmd::ChoirNote:
      arm_choir_note(inv);
      break;
    case Cmd::SawLeadNote:
      arm_saw_lead_note(inv);
      break;
    case Cmd::Crash:
      arm_crash(inv);
      break;
    case Cmd::Panic:
      // No arguments to read, so the message is posted directly. It still goes through
      // commands_post and so follows a replaced poster.
      answer_done(inv, commands_post(engine_message(MessageKind::Panic)));
      break;
    case Cmd::StartRecording:
      arm_start_recording(inv);
      break;
    case Cmd::StopRecording:
      // The answer reports whether the message was posted, not that the recording has finished.
      answer_done(inv, commands_post(engine_message(MessageKind::StopRecording)));
      break;
    case Cmd::AudioDataCmd:
      // Answers from the snapshot without posting a message.
      respond_audio_data(inv.responder, native_audio_data());
      break;
    case Cmd::EngineStats:
      respond_engine_stats(inv.responder, engine_stats_snapshot(engine_stats()));
      break;
    case Cmd::StartEngine:
      // Success is answered with the text that start_engine returns, a failure with its error
      // text.
      answer_text(inv, start_engine());
      break;
  }
  return true;
}
