/*
 * Drives the command dispatcher from the outside: a name and a payload go in, and the tests
 * compare the answer, the text on standard error and the posted engine message. Tables describe
 * the commands with their keys and ranges; shared loops build valid arguments from them and then
 * change one key at a time. Posts land in one process-wide list once the test poster is installed,
 * so the list has to be cleared before a call whose posts are counted. Nothing here puts the
 * earlier poster back, which is why the tests of an engine that was never started run in a process
 * of their own.
 */
#include "lib/dispatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "audio/stats.h"
#include "bridge_test_util.h"
#include "lib/validate.h"
#include "support/own_process.h"
#include "support/test_env.h"
#include "sys/audio_output.h"
#include "sys/virtual_audio.h"

namespace {

using nlohmann::json;

// One numeric key of a command: its parameter name and range as the page is told them.
struct Key {
  const char* key;
  const char* param;
  // Both bounds are inclusive: sending exactly min or max must pass without a notice.
  float min, max;
};

// A command, the message kind it posts and its numeric keys in message order. Text keys get
// the valid values of `texts`.
struct Command {
  const char* name;
  MessageKind kind;
  // Entry i is compared with value i of the posted message, and the number of entries with the
  // message's count. A key added to a command therefore has to go in at its place in the message,
  // not simply at the end.
  std::vector<Key> keys;
  // Text values do not take a slot among the message's numbers; they are compared with its text.
  json texts = json::object();
};

// The first name is the JSON key in the arguments, the second the one used in notices and range
// errors. An out-of-range delaySec, for example, is reported as "delay_sec clamped".
const Key kFreq{"freq", "freq", 16, 20000};
const Key kVelocity{"velocity", "velocity", 0, 1};
const Key kDuration{"durationSec", "duration_sec", 0, 60};
const Key kDelay{"delaySec", "delay_sec", 0, 10};

// The table is a static built on the first call and returned by reference, so the loops over the
// families may keep its address. Bell, pluck and choir notes take no duration, and a crash takes
// neither a frequency nor a duration.
const std::vector<Command>& note_commands() {
  static const std::vector<Command> c = {
      {"native_bass_note", MessageKind::BassNote, {kFreq, kVelocity, kDuration, kDelay}},
      {"native_pad_note", MessageKind::PadNote, {kFreq, kVelocity, kDuration, kDelay}},
      {"native_lead_note", MessageKind::LeadNote, {kFreq, kVelocity, kDuration, kDelay}},
      {"native_sub_bass_note", MessageKind::SubBassNote, {kFreq, kVelocity, kDuration, kDelay}},
      {"native_saw_lead_note", MessageKind::SawLeadNote, {kFreq, kVelocity, kDuration, kDelay}},
      {"native_bell_note", MessageKind::BellNote, {kFreq, kVelocity, kDelay}},
      {"native_pluck_note", MessageKind::PluckNote, {kFreq, kVelocity, kDelay}},
      {"native_choir_note", MessageKind::ChoirNote, {kFreq, kVelocity, kDelay}},
      {"native_crash", MessageKind::Crash, {kVelocity, kDelay}},
      {"native_drum_hit",
       MessageKind::DrumHit,
       {{"pitch", "pitch", 0, 127}, kVelocity, kDelay},
       {{"sample", "kick"}}},
  };
  return c;
}

// Envelope times start at 0.001 instead of 0, so a release of 0 is raised and reported, while
// sustain levels may be 0. The short pad command sets only the release; the full one sets the
// whole envelope, the gain, the detune and the oscillator.
const std::vector<Command>& voice_setting_commands() {
  static const Key kGain{"gain", "gain", 0, 4};
  static const Key kOct{"filterOctaves", "filter_octaves", 0, 10};
  static const Key kBase{"filterBaseFreq", "filter_base_freq", 20, 20000};
  static const std::vector<Command> c = {
      {"native_pad_config", MessageKind::PadReleaseSet, {{"release", "release", 0.001f, 60}}},
      {"native_bass_config",
       MessageKind::BassConfigSet,
       {kGain,
        {"ampAttack", "amp_attack", 0.001f, 60},
        {"ampDecay", "amp_decay", 0.001f, 60},
        {"ampSustain", "amp_sustain", 0, 1},
        {"ampRelease", "amp_release", 0.001f, 60},
        kBase,
        kOct,
        {"filterAttack", "filter_attack", 0.001f, 60},
        {"filterDecay", "filter_decay", 0.001f, 60},
        {"filterSustain", "filter_sustain", 0, 1},
        {"filterRelease", "filter_release", 0.001f, 60}},
       {{"oscType", "sawtooth"}}},
      {"native_pad_config_full",
       MessageKind::PadConfigSet,
       {kGain,
        {"attack", "attack", 0.001f, 60},
        {"decay", "decay", 0.001f, 60},
        {"sustain", "sustain", 0, 1},
        {"release", "release", 0.001f, 60},
        {"detuneCents", "detune_cents", 0, 200}},
       {{"oscType", "fatsaw"}}},
      {"native_lead_config",
       MessageKind::LeadConfigSet,
       {kGain,
        {"attack", "attack", 0.001f, 60},
        {"decay", "decay", 0.001f, 60},
        {"sustain", "sustain", 0, 1},
        {"release", "release", 0.001f, 60},
        {"detuneCents", "detune_cents", 0, 200},
        kBase,
        kOct},
       {{"oscType", "square"}}},
  };
  return c;
}

const std::vector<Command>& drum_and_master_commands() {
  // A lambda builds the table because the last command gets its keys from a loop and cannot be
  // written as a plain initializer. It runs once, on the first call.
  static const std::vector<Command> c = [] {
    std::vector<Command> v = {
        {"native_drum_config",
         MessageKind::DrumConfigSet,
         {{"kickGain", "kick_gain", 0, 4},
          {"snareGain", "snare_gain", 0, 4},
          {"hatGain", "hat_gain", 0, 4}}},
        {"native_master_input_gain", MessageKind::MasterInputGainSet, {{"gain", "gain", 0, 4}}},
        {"native_master_eq_config",
         MessageKind::MasterEqSet,
         {{"lowFreq", "low_freq", 20, 20000},
          {"lowGainDb", "low_gain_db", -24, 24},
          {"midFreq", "mid_freq", 20, 20000},
          {"midGainDb", "mid_gain_db", -24, 24},
          {"highFreq", "high_freq", 20, 20000},
          {"highGainDb", "high_gain_db", -24, 24}}},
        {"native_master_saturation_config",
         MessageKind::SaturationSet,
         {{"amount", "amount", 0, 0.99f}, {"wet", "wet", 0, 1}}},
        {"native_effects_config",
         MessageKind::EffectsSet,
         {{"reverbWet", "reverb_wet", 0, 1},
          {"reverbDecay", "reverb_decay", 0, 0.95f},
          {"delayWet", "delay_wet", 0, 1},
          {"delayFeedback", "delay_feedback", 0, 0.95f},
          {"chorusWet", "chorus_wet", 0, 1},
          {"chorusRate", "chorus_rate", 0.05f, 10},
          {"chorusDepthMs", "chorus_depth_ms", 0, 5}}},
    };
    Command fx{"native_drum_fx_config", MessageKind::DrumBusFxSet, {}};
    // Kept as literals on purpose: the keys and parameter names are the page's contract.
    static const char* const keys[][2] = {
        {"kickHpFreq", "kick_hp_freq"},
        {"kickLpFreq", "kick_lp_freq"},
        {"kickPeakFreq", "kick_peak_freq"},
        {"kickPeakGainDb", "kick_peak_gain_db"},
        {"kickDistAmount", "kick_dist_amount"},
        {"kickDistWet", "kick_dist_wet"},
        {"snareHpFreq", "snare_hp_freq"},
        {"snareLpFreq", "snare_lp_freq"},
        {"snarePeakFreq", "snare_peak_freq"},
        {"snarePeakGainDb", "snare_peak_gain_db"},
        {"snareDistAmount", "snare_dist_amount"},
        {"snareDistWet", "snare_dist_wet"},
        {"hatHpFreq", "hat_hp_freq"},
        {"hatLpFreq", "hat_lp_freq"},
        {"hatPeakFreq", "hat_peak_freq"},
        {"hatPeakGainDb", "hat_peak_gain_db"},
        {"hatDistAmount", "hat_dist_amount"},
        {"hatDistWet", "hat_dist_wet"},
    };
    // One range for each of the six settings a drum has, in the order in which the names repeat
    // for kick, snare and hat. Index 9, for example, is snarePeakGainDb, and 9 % 6 = 3 picks -24
    // to 24.
    const F32Range ranges[] = {{20, 20000}, {20, 20000}, {20, 20000},
                               {-24, 24},   {0, 0.99f},  {0, 1}};
    // The bound is three drums times six settings. It is a literal, so it has to change together
    // with the name table.
    for (int i = 0; i < 18; ++i) {
      fx.keys.push_back({keys[i][0], keys[i][1], ranges[i % 6].min, ranges[i % 6].max});
    }
    v.push_back(fx);
    return v;
  }();
  return c;
}

// Arguments that pass every check: each number in the middle of its range.
json valid_args(const Command& c) {
  json args = c.texts;
  // A midpoint cannot cause a notice, so whatever a test sees comes from the key it changed. For
  // freq this is (16 + 20000) / 2 = 10008.
  for (const Key& k : c.keys) args[k.key] = (k.min + k.max) / 2;
  return args;
}

// The full line expected on standard error, newline included: velocity 1.5 gives "[validate]
// velocity clamped: 1.5 → [0, 1]". Numbers go through the library's own formatter, so their
// spelling is not tested here; the edge cases below write it out as literals.
std::string notice(const Key& k, float value) {
  return "[validate] " + std::string(k.param) + " clamped: " + validate_format_f32(value) +
         " \u2192 [" + validate_format_f32(k.min) + ", " + validate_format_f32(k.max) + "]\n";
}

// For every key: both bounds pass silently; one value beyond each bound is clamped to it with
// its notice; the value lands in the message at the key's place.
void check_every_key(const std::vector<Command>& commands) {
  route_posts_to_test();
  for (const Command& c : commands) {
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const Key& k = c.keys[i];
      const float span = k.max - k.min;
      struct Probe {
        float sent, posted;
        bool clamped;
      };
      // The extra 1 keeps the outer probes clearly beyond the bounds even when the range is
      // narrow. For velocity, with a span of 1, they are 0 - 0.25 - 1 = -1.25 and 1 + 0.25 + 1 =
      // 2.25, which must be posted as 0 and 1.
      const Probe probes[] = {{k.min, k.min, false},
                              {k.max, k.max, false},
                              {k.min - span / 4 - 1, k.min, true},
                              {k.max + span / 4 + 1, k.max, true}};
      for (const Probe& p : probes) {
        // Built anew for each probe, so that the previous probe's value does not linger in the
        // arguments.
        json args = valid_args(c);
        args[k.key] = p.sent;
        posted().clear();
        // The capture ends before the first assertion. An ASSERT that returned with it still
        // running would make the next capture fail, as gtest allows only one at a time.
        testing::internal::CaptureStderr();
        Dispatched d = dispatch(c.name, args);
        const std::string err = testing::internal::GetCapturedStderr();
        SCOPED_TRACE(std::string(c.name) + " " + k.key + " = " + validate_format_f32(p.sent));
        EXPECT_TRUE(d.handled);
        // A failing ASSERT leaves the whole function, so the remaining keys and commands of the
        // family are then not checked.
        ASSERT_EQ(d.answers.count, 1);
        ASSERT_TRUE(d.answers.ok) << d.answers.err_text();
        EXPECT_EQ(d.answers.ok_text, "null");
        EXPECT_EQ(err, p.clamped ? notice(k, p.sent) : "");
        ASSERT_EQ(posted().size(), 1u);
        const EngineMessage& m = posted()[0];
        EXPECT_EQ(m.kind, c.kind);
        // Checked before the value is read, so that index i is known to lie within the numbers the
        // message carries.
        ASSERT_EQ(m.count, c.keys.size());
        // Exact comparison works because a float stored in JSON as a double converts back to the
        // same float.
        EXPECT_EQ(m.v[i], p.posted);
        // The tables use only these two text keys, and a command has at most one of them.
        for (const char* text_key : {"sample", "oscType"}) {
          if (c.texts.contains(text_key)) {
            EXPECT_EQ(m.text, c.texts[text_key]);
          }
        }
      }
    }
  }
}

TEST(DispatcherKeys, NoteCommandsTakeEveryKeyWithItsRange) {
  check_every_key(note_commands());
}

TEST(DispatcherKeys, VoiceSettingCommandsTakeEveryKeyWithItsRange) {
  check_every_key(voice_setting_commands());
}

TEST(DispatcherKeys, DrumMasterAndEffectCommandsTakeEveryKeyWithItsRange) {
  check_every_key(drum_and_master_commands());
}

struct EdgeCase {
  const char* what;
  const char* name;
  json args;
  std::string error;                 // empty: the call answers null
  std::string notices;               // standard error during the call
  // On a success the length is compared too, so an empty list demands a message without numbers,
  // as for panic.
  std::vector<float> posted_values;  // checked when the call posts
};

// The frame shared by argument errors; the reason after the colon is the part that differs.
std::string args_error(const std::string& key, const std::string& name, const std::string& why) {
  return "invalid args `" + key + "` for command `" + name + "`: " + why;
}
// The name and the key each appear twice. For velocity and native_crash the text is "invalid args
// `velocity` for command `native_crash`: command native_crash missing required key velocity".
std::string missing(const std::string& key, const std::string& name) {
  return args_error(key, name, "command " + name + " missing required key " + key);
}

TEST(DispatcherEdges, ReadingValidatingAndPostingFollowTheCommandOrder) {
  const std::string s64(64, 'k'), s65(65, 'k');
  // 33 characters of two bytes each make 66 bytes. That exceeds the limit of 64 bytes although the
  // character count is below it.
  std::string two_byte_33;
  for (int i = 0; i < 33; ++i) two_byte_33 += "\u00e9";
  const json bass = {{"freq", 440}, {"velocity", 0.5}, {"durationSec", 1}, {"delaySec", 0}};
  // Takes the JSON by value and returns the changed copy, so the base objects stay intact and
  // calls can be nested to change several keys.
  auto with = [](json j, const char* k, json v) {
    j[k] = std::move(v);
    return j;
  };
  auto without = [](json j, const char* k) {
    j.erase(k);
    return j;
  };
  // The cases that use this object replace oscType, so the value given here is not the one they
  // test.
  const json bass_cfg = {{"gain", 1},
                         {"oscType", "saw"},
                         {"ampAttack", 0.01},
                         {"ampDecay", 0.1},
                         {"ampSustain", 0.5},
                         {"ampRelease", 0.2},
                         {"filterBaseFreq", 200},
                         {"filterOctaves", 3},
                         {"filterAttack", 0.01},
                         {"filterDecay", 0.2},
                         {"filterSustain", 0.3},
                         {"filterRelease", 0.2}};
  const json drum = {{"sample", "kick"}, {"pitch", 60}, {"velocity", 1}, {"delaySec", 0}};
  const std::string vel_notice = "[validate] velocity clamped: 1.5 \u2192 [0, 1]\n";

  // 1e39 fits a double but turns infinite as a float, so it is refused as not finite instead of
  // being clamped. Notices printed before a failure remain: velocity 1.5 with an infinite duration
  // prints the velocity notice, answers the error and posts nothing. Several cases hold two faults
  // at once to pin down the order: a 65-byte sample wins over an infinite pitch, while gain 5
  // prints its notice before the bad oscillator name fails.
  const EdgeCase cases[] = {
      {"velocity 1.5 is posted as 1",
       "native_bass_note",
       with(bass, "velocity", 1.5),
       "",
       vel_notice,
       {440, 1, 1, 0}},
      {"integer freq", "native_bass_note", bass, "", "", {440, 0.5f, 1, 0}},
      {"freq as a string of digits",
       "native_bass_note",
       with(bass, "freq", "440"),
       args_error("freq", "native_bass_note", R"(invalid type: string "440", expected f32)"),
       "",
       {}},
      {"freq beyond the float range",
       "native_bass_note",
       with(bass, "freq", 1e39),
       "freq must be finite (got inf)",
       "",
       {}},
      {"two notices in parameter order",
       "native_bass_note",
       with(with(bass, "velocity", 1.5), "delaySec", 12),
       "",
       vel_notice + "[validate] delay_sec clamped: 12 \u2192 [0, 10]\n",
       {440, 1, 1, 10}},
      {"a notice, then an infinite duration fails",
       "native_bass_note",
       with(with(bass, "velocity", 1.5), "durationSec", -1e39),
       "duration_sec must be finite (got -inf)",
       vel_notice,
       {}},
      {"negative zero passes silently",
       "native_bass_note",
       with(bass, "delaySec", -0.0),
       "",
       "",
       {440, 0.5f, 1, -0.0f}},
      {"the first missing key in order",
       "native_bass_note",
       json::object(),
       missing("freq", "native_bass_note"),
       "",
       {}},
      {"missing after a present key",
       "native_bass_note",
       without(bass, "velocity"),
       missing("velocity", "native_bass_note"),
       "",
       {}},
      {"crash without delaySec",
       "native_crash",
       {{"velocity", 1}},
       missing("delaySec", "native_crash"),
       "",
       {}},
      {"an extra key is ignored",
       "native_crash",
       {{"velocity", 1}, {"delaySec", 0}, {"foo", 1}},
       "",
       "",
       {1, 0}},
      {"DelaySec is not delaySec",
       "native_crash",
       {{"velocity", 1}, {"DelaySec", 0}},
       missing("delaySec", "native_crash"),
       "",
       {}},
      {"arguments as an array",
       "native_crash",
       json::array({1, 0}),
       missing("velocity", "native_crash"),
       "",
       {}},
      {"two wrong keys report the first",
       "native_crash",
       {{"velocity", "1"}, {"delaySec", "0"}},
       args_error("velocity", "native_crash", R"(invalid type: string "1", expected f32)"),
       "",
       {}},
      {"a 64-byte sample posts", "native_drum_hit", with(drum, "sample", s64), "", "", {60, 1, 0}},
      {"a 65-byte sample fails before a bad pitch",
       "native_drum_hit",
       with(with(drum, "sample", s65), "pitch", 1e39),
       "drum sample name too long",
       "",
       {}},
      {"the sample length counts bytes",
       "native_drum_hit",
       with(drum, "sample", two_byte_33),
       "drum sample name too long",
       "",
       {}},
      {"pitch 130 is posted as 127",
       "native_drum_hit",
       with(drum, "pitch", 130),
       "",
       "[validate] pitch clamped: 130 \u2192 [0, 127]\n",
       {127, 1, 0}},
      {"sample read, pitch missing",
       "native_drum_hit",
       without(drum, "pitch"),
       missing("pitch", "native_drum_hit"),
       "",
       {}},
      {"sample of the wrong type",
       "native_drum_hit",
       with(drum, "sample", 1),
       args_error("sample", "native_drum_hit", "invalid type: integer `1`, expected a string"),
       "",
       {}},
      {"osc Saw fails with the quoted text",
       "native_bass_config",
       with(bass_cfg, "oscType", "Saw"),
       R"(osc_type must be one of sawtooth/triangle/sine/square (got "Saw"))",
       "",
       {}},
      {"osc fattri posts",
       "native_bass_config",
       with(bass_cfg, "oscType", "fattri"),
       "",
       "",
       {1, 0.01f, 0.1f, 0.5f, 0.2f, 200, 3, 0.01f, 0.2f, 0.3f, 0.2f}},
      {"gain is checked before the osc name",
       "native_bass_config",
       with(with(bass_cfg, "gain", 5), "oscType", "Saw"),
       R"(osc_type must be one of sawtooth/triangle/sine/square (got "Saw"))",
       "[validate] gain clamped: 5 \u2192 [0, 4]\n",
       {}},
      {"the osc name is read after gain",
       "native_pad_config_full",
       {{"gain", "x"}},
       args_error("gain", "native_pad_config_full", R"(invalid type: string "x", expected f32)"),
       "",
       {}},
      {"release 0 is posted as 0.001",
       "native_pad_config",
       {{"release", 0}},
       "",
       "[validate] release clamped: 0 \u2192 [0.001, 60]\n",
       {0.001f}},
      {"panic ignores its arguments", "native_panic", {{"anything", "at all"}}, "", "", {}},
      {"stop recording ignores its arguments", "native_stop_recording", json::array(), "", "", {}},
  };

  route_posts_to_test();
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Leftovers of the previous case would spoil both the count of one and the check that a
    // failure posts nothing.
    posted().clear();
    testing::internal::CaptureStderr();
    Dispatched d = dispatch(c.name, c.args);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notices);
    // Handled means that the name was recognized, so it is true for failing calls as well.
    EXPECT_TRUE(d.handled);
    ASSERT_EQ(d.answers.count, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(d.answers.ok) << d.answers.err_text();
      EXPECT_EQ(d.answers.ok_text, "null");
      ASSERT_EQ(posted().size(), 1u);
      const EngineMessage& m = posted()[0];
      ASSERT_EQ(m.count, c.posted_values.size());
      for (std::size_t i = 0; i < c.posted_values.size(); ++i) {
        EXPECT_EQ(m.v[i], c.posted_values[i]) << i;
        // Negative zero equals zero in the comparison above, so the sign needs its own check. The
        // delaySec case of -0.0 depends on it, because the value must arrive unchanged.
        EXPECT_EQ(std::signbit(m.v[i]), std::signbit(c.posted_values[i])) << i;
      }
    } else {
      EXPECT_FALSE(d.answers.ok);
      // Compared as a JSON string, so the error must be the bare text and not an object around it.
      EXPECT_EQ(d.answers.err, json(c.error));
      EXPECT_TRUE(posted().empty());
    }
  }
  // The texts travel beside the numbers.
  posted().clear();
  // The loop above compares only numbers, so two accepted texts are sent once more here, among
  // them the longest allowed sample name.
  ASSERT_TRUE(dispatch("native_drum_hit", with(drum, "sample", s64)).answers.ok);
  EXPECT_EQ(posted().at(0).text, s64);
  posted().clear();
  ASSERT_TRUE(dispatch("native_bass_config", with(bass_cfg, "oscType", "fattri")).answers.ok);
  EXPECT_EQ(posted().at(0).text, "fattri");
}

TEST(DispatcherNames, NamesThatAreNotCommandsAreLeftUnanswered) {
  // Near misses of real names: a letter short, a letter extra, different case, a space before or
  // after, and the empty name. They show that a name must match whole and with its exact case.
  for (const char* name : {"native_cras", "native_crash1", "native_Panic", "native_crash ",
                           "native_foo", "", " native_panic", "NATIVE_PANIC", "start_native_engin",
                           "native_master_saturation_configs", "native_pad_confi"}) {
    Dispatched d = dispatch(name, json::object());
    EXPECT_FALSE(d.handled) << name;
    // The responder stays untouched for an unknown name, which leaves the answer to the caller.
    EXPECT_EQ(d.answers.count, 0) << name;
  }
}

// Kept by hand, so a new command has to be added here to be covered by the test below. It also
// holds commands that the key tables leave out, such as the snapshots and the engine start.
const char* const kAllNames[] = {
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

TEST(DispatcherNames, EveryCommandIsAnsweredExactlyOnceWhateverItsArguments) {
  const std::string home = make_test_dir("qs-home");
  // Set before the first dispatch, so that whatever a command puts under these directories lands
  // in the test's own folder.
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  use_private_tmpdir();
  audio_output_select(virtual_audio_backend());  // no device: a start fails at once
  std::vector<json> valid;
  for (auto* family : {&note_commands(), &voice_setting_commands(), &drum_and_master_commands()}) {
    for (const Command& c : *family) valid.push_back(valid_args(c));
  }
  // A duration on its own, a combination that none of the tables produces.
  valid.push_back({{"durationSec", 1}});
  // The first four entries are bare payload shapes: an empty object, an empty array, null and raw
  // bytes. The valid arguments follow, and each command gets all of them, so it mostly sees
  // arguments meant for another one.
  const std::vector<InvokeArgs> payloads = [&] {
    std::vector<InvokeArgs> p = {json::object(), json::array(), json(nullptr),
                                 std::vector<std::uint8_t>{1, 2, 3}};
    for (const json& v : valid) p.push_back(v);
    return p;
  }();
  // The flag is true in the pass that uses the test's poster. That pass has to be the second,
  // because nothing here restores the poster it replaces.
  for (bool engine_door : {false, true}) {
    // Through the real engine door every post fails; through the test's poster it succeeds.
    if (engine_door) route_posts_to_test();
    for (const char* name : kAllNames) {
      for (std::size_t i = 0; i < payloads.size(); ++i) {
        // The engine start therefore runs only in the first pass, with the empty object and the
        // empty array.
        const InvokeArgs& args = payloads[i];
        // A failed start costs the worker's whole set-up (sample decoding); two suffice.
        if (std::string_view(name) == "start_native_engine" && (engine_door || i >= 2)) continue;
        // The captured text is thrown away, because mismatched arguments may print notices that do
        // not matter here.
        testing::internal::CaptureStderr();
        Dispatched d = dispatch(name, args);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(d.handled) << name;
        // Success and failure both count. What matters is that no path answers twice or stays
        // silent.
        EXPECT_EQ(d.answers.count, 1) << name;
      }
    }
  }
}

TEST(DispatcherBytes, ABytesPayloadRunsTheCommandsWithoutArgumentsOnly) {
  const std::vector<std::uint8_t> bytes{0x7b, 0x7d};
  route_posts_to_test();
  for (const char* name :
       {"native_panic", "native_stop_recording", "native_audio_data", "native_engine_stats"}) {
    Dispatched d = dispatch(name, bytes);
    EXPECT_EQ(d.answers.count, 1);
    EXPECT_TRUE(d.answers.ok) << name << ": " << d.answers.err_text();
  }
  // Only two of the four commands post; the two snapshot commands answer directly. The order of
  // the messages is the order of the calls.
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted()[0].kind, MessageKind::Panic);
  EXPECT_EQ(posted()[1].kind, MessageKind::StopRecording);
  Dispatched crash = dispatch("native_crash", bytes);
  // The error speaks of a bytes payload instead of a missing key, and it names velocity because
  // that is the first key the command reads.
  EXPECT_EQ(crash.answers.err,
            json(args_error("velocity", "native_crash",
                            "command native_crash expected a value for key velocity but the IPC "
                            "call used a bytes payload")));
}

TEST(DispatcherBytes, StartingTheEngineReadsNoArgumentsEither) {
  use_private_tmpdir();
  // With no device to open, the start is bound to fail. That the error is about the device and not
  // about the arguments shows that the payload was not what stopped it.
  audio_output_select(virtual_audio_backend());
  Dispatched d = dispatch("start_native_engine", std::vector<std::uint8_t>{1});
  EXPECT_EQ(d.answers.count, 1);
  EXPECT_EQ(d.answers.err, json("No default output device available"));
}

TEST(DispatcherBeforeStart, EveryPostingCommandAnswersNotStartedAfterItsChecks) {
  // Another test in the same process may have installed the test poster, and posts would then
  // succeed instead of reporting an engine that is not started.
  QS_IN_OWN_PROCESS();
  for (auto* family : {&note_commands(), &voice_setting_commands(), &drum_and_master_commands()}) {
    for (const Command& c : *family) {
      json args = valid_args(c);
      // One above the maximum of the first key, such as 20001 for freq. The notice must still
      // appear, which shows that checking comes before the attempt to post.
      args[c.keys[0].key] = c.keys[0].max + 1;  // clamped: the notice still comes first
      testing::internal::CaptureStderr();
      Dispatched d = dispatch(c.name, args);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), notice(c.keys[0], c.keys[0].max + 1));
      EXPECT_EQ(d.answers.count, 1);
      EXPECT_EQ(d.answers.err, json("Audio engine not started")) << c.name;
    }
  }
  // These commands take no keys, so there is no notice to expect, only the error.
  for (const char* name : {"native_panic", "native_stop_recording"}) {
    EXPECT_EQ(dispatch(name, json::object()).answers.err, json("Audio engine not started"));
  }
}

TEST(DispatcherBeforeStart, SnapshotsAnswerTheirDefaults) {
  QS_IN_OWN_PROCESS();
  Dispatched audio = dispatch("native_audio_data", json(nullptr));
  ASSERT_TRUE(audio.answers.ok);
  const std::string& text = audio.answers.ok_text;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("{\"fft_db\":[-100,", 0), 0u) << text.substr(0, 40);
  EXPECT_EQ(text.find(' '), std::string::npos);
  const json parsed = json::parse(text);
  // The defaults are 64 spectrum values of -100 and 256 wave samples of 0.
  EXPECT_EQ(parsed["fft_db"], json(std::vector<float>(64, -100.0f)));
  EXPECT_EQ(parsed["wave"], json(std::vector<float>(256, 0.0f)));
  // The order is checked in the text, because the parsed object sorts its keys and no longer shows
  // it.
  EXPECT_LT(text.find("\"fft_db\""), text.find("\"wave\""));

  Dispatched stats = dispatch("native_engine_stats", json::object());
  ASSERT_TRUE(stats.answers.ok);
  EXPECT_EQ(stats.answers.ok_text, serialize_engine_stats(EngineStatsSnapshot{}));
  // The number of fields in the snapshot; it has to be raised when a field is added.
  EXPECT_EQ(json::parse(stats.answers.ok_text).size(), 22u);
}

TEST(DispatcherEncoding, AudioDataWritesValuesThatAreNotFiniteAsNull) {
  AudioData data = audio_data_default();
  // The special values sit at the first and last places of the arrays, where a mistake with
  // separators or brackets would show.
  data.fft_db[0] = std::numeric_limits<float>::quiet_NaN();
  data.fft_db[63] = -std::numeric_limits<float>::infinity();
  data.wave[0] = 0.25f;
  data.wave[1] = -1e-7f;
  data.wave[255] = std::numeric_limits<float>::infinity();
  const std::string text = dispatcher_audio_data_json(data);
  EXPECT_EQ(text.rfind("{\"fft_db\":[null,-100,", 0), 0u);
  // This piece spans the end of one array and the start of the next. -1e-7f must appear as -1e-07,
  // the float's own short digits; widened to a double it would print a long tail of digits.
  EXPECT_NE(text.find(",-100,null],\"wave\":[0.25,-1e-07,0,"), std::string::npos);
  // The nine characters at the end are the last zero, the null for infinity and the closing
  // brackets.
  EXPECT_EQ(text.substr(text.size() - 9), ",0,null]}");
  const json parsed = json::parse(text);
  EXPECT_EQ(parsed["fft_db"].size(), 64u);
  EXPECT_EQ(parsed["wave"].size(), 256u);
  EXPECT_EQ(parsed["wave"][1].get<float>(), -1e-7f);
}

// Page text and system text reach answers through one encoder: bytes that are not UTF-8 become
// U+FFFD instead of an exception, and valid text passes unchanged.
TEST(DispatcherEncoding, AnswersReplaceBytesThatAreNotUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    json value;
    std::string text;
  };
  // The number of replacement characters matters. A sequence cut off at the end gives one, while
  // the three bytes of an encoded surrogate give three, one for each byte. The dash in the fourth
  // case is valid and must pass unchanged. The last string is built with an explicit length so
  // that its zero byte belongs to it, and that byte is escaped, not replaced.
  const std::vector<Case> cases = {
      {json("Command \xff not found"), "\"Command " + fffd + " not found\""},
      {json("cut \xC3"), "\"cut " + fffd + "\""},
      {json("surrogate \xED\xA0\x80."), "\"surrogate " + fffd + fffd + fffd + ".\""},
      {json("Speakers \xE2\x80\x93 A"), "\"Speakers \xE2\x80\x93 A\""},
      {json{{"path", "/home/\xfe/x.wav"}}, "{\"path\":\"/home/" + fffd + "/x.wav\"}"},
      {json(std::string("nul\0", 4)), "\"nul\\u0000\""},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_json_text(c.value), c.text) << c.text;
}

}  // namespace
