/*
 * Checks how single arguments are read out of a command's payload, and how deeply nested a JSON
 * text may be. The reader tests build an invocation with call(), pass it to a reader with a key,
 * and look at which alternative of the returned variant came back: the value, or an ArgError whose
 * JSON value must equal the text that args_error() builds. The depth test needs no invocation and
 * judges each text twice, once whole and once a byte at a time. The tables hold the cases, so a
 * new rule usually means a new row.
 */
#include "host/invoke.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using nlohmann::json;

constexpr float kInf = std::numeric_limits<float>::infinity();

Invocation call(const char* name, InvokeArgs args) {
  return Invocation{name, std::move(args), {}};
}

// With freq, native_bass_note and a reason of R, this gives: invalid args `freq` for command
// `native_bass_note`: R. The tables therefore list only the reason.
std::string args_error(const char* key, const char* name, const std::string& reason) {
  return std::string("invalid args `") + key + "` for command `" + name + "`: " + reason;
}

TEST(InvokeReadF32, AnyJsonNumberBecomesTheNearestFloat) {
  struct Case {
    const char* args;
    float value;
  };
  // The limits are float's, not double's: 1e39 lies above the largest float, about 3.4e38, and
  // becomes infinity, while 1e-50 lies below the smallest subnormal and becomes 0.
  // 18446744073709551615 is 2^64 - 1, which rounds to 2^64. The last row shows that another key's
  // wrong type does not matter.
  const Case cases[] = {
      {R"({"freq": 440})", 440.0f},
      {R"({"freq": -3})", -3.0f},
      {R"({"freq": 0.1})", 0.1f},
      {R"({"freq": 1.5e2})", 150.0f},
      {R"({"freq": 18446744073709551615})", 18446744073709551615.0f},
      {R"({"freq": 3.4028235e38})", 3.4028235e38f},
      {R"({"freq": 1e39})", kInf},
      {R"({"freq": -1e39})", -kInf},
      {R"({"freq": 1e-50})", 0.0f},
      {R"({"freq": 2, "velocity": "x"})", 2.0f},
  };
  for (const Case& c : cases) {
    auto r = invoke_read_f32(call("native_bass_note", json::parse(c.args)), "freq");
    ASSERT_TRUE(std::holds_alternative<float>(r)) << c.args;
    // Exact equality is meant: the expected values are float literals, and infinity compares equal
    // to itself, where a difference would be NaN.
    EXPECT_EQ(std::get<float>(r), c.value) << c.args;
  }
}

TEST(InvokeReadF32, OtherValuesFailWithTheInvalidArgsText) {
  struct Case {
    const char* args;
    const char* reason;
  };
  // The key is matched case-sensitively, and arguments that are no object at all give the same
  // reason as an object without the key.
  const Case cases[] = {
      {R"({"freq": "440"})", R"(invalid type: string "440", expected f32)"},
      {R"({"freq": true})", "invalid type: boolean `true`, expected f32"},
      {R"({"freq": null})", "invalid type: null, expected f32"},
      {R"({"freq": [440]})", "invalid type: sequence, expected f32"},
      {R"({"freq": {"hz": 440}})", "invalid type: map, expected f32"},
      {R"({})", "command native_bass_note missing required key freq"},
      {R"({"Freq": 440})", "command native_bass_note missing required key freq"},
      {R"([440])", "command native_bass_note missing required key freq"},
      {R"(null)", "command native_bass_note missing required key freq"},
      {R"("freq")", "command native_bass_note missing required key freq"},
  };
  for (const Case& c : cases) {
    auto r = invoke_read_f32(call("native_bass_note", json::parse(c.args)), "freq");
    ASSERT_TRUE(std::holds_alternative<ArgError>(r)) << c.args;
    EXPECT_EQ(std::get<ArgError>(r).value, json(args_error("freq", "native_bass_note", c.reason)));
  }
}

TEST(InvokeReadString, TakesAJsonStringUnchangedAndRefusesEverythingElse) {
  auto ok = invoke_read_string(call("native_drum_hit", json::parse(R"({"sample":" Kick\u00e9"})")),
                               "sample");
  ASSERT_TRUE(std::holds_alternative<std::string>(ok));
  EXPECT_EQ(std::get<std::string>(ok), " Kick\u00e9");

  struct Case {
    const char* args;
    const char* reason;
  };
  // A number's JSON form picks the wording: 1.0 stays floating point though it is whole, and 1e39
  // is written out in digits, not with an exponent.
  const Case cases[] = {
      {R"({"sample": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"sample": -5})", "invalid type: integer `-5`, expected a string"},
      {R"({"sample": 1.0})", "invalid type: floating point `1.0`, expected a string"},
      {R"({"sample": 0.25})", "invalid type: floating point `0.25`, expected a string"},
      {R"({"sample": 1e39})",
       "invalid type: floating point `1000000000000000000000000000000000000000.0`, expected a "
       "string"},
      {R"({"sample": false})", "invalid type: boolean `false`, expected a string"},
      {R"({"velocity": 1})", "command native_drum_hit missing required key sample"},
  };
  for (const Case& c : cases) {
    auto r = invoke_read_string(call("native_drum_hit", json::parse(c.args)), "sample");
    ASSERT_TRUE(std::holds_alternative<ArgError>(r)) << c.args;
    EXPECT_EQ(std::get<ArgError>(r).value, json(args_error("sample", "native_drum_hit", c.reason)));
  }
}

TEST(InvokeReaders, ABytesPayloadFailsBothReadersWithTheBytesReason) {
  // These bytes would parse as an empty object, so a reader that decoded them would report a
  // missing key instead.
  const InvokeArgs bytes = std::vector<std::uint8_t>{'{', '}'};
  auto n = invoke_read_f32(call("native_crash", bytes), "velocity");
  ASSERT_TRUE(std::holds_alternative<ArgError>(n));
  EXPECT_EQ(std::get<ArgError>(n).value,
            json(args_error("velocity", "native_crash",
                            "command native_crash expected a value for key velocity but the IPC "
                            "call used a bytes payload")));
  auto s = invoke_read_string(call("native_drum_hit", bytes), "sample");
  ASSERT_TRUE(std::holds_alternative<ArgError>(s));
  EXPECT_EQ(std::get<ArgError>(s).value,
            json(args_error("sample", "native_drum_hit",
                            "command native_drum_hit expected a value for key sample but the IPC "
                            "call used a bytes payload")));
}

// Levels count repeats of the opening text, not brackets: 33 repeats of an array holding an object
// are 66 deep.
std::string nested(int levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// Only structure counts, never a bracket inside a string, and a text fed byte by byte is judged
// as the whole text is, though its escapes and strings span pieces.
TEST(InvokeJsonDepth, RefusesTextsNestedDeeperThan64LevelsWholeOrInPieces) {
  struct Case {
    const char* what;
    std::string text;
    bool too_deep;
  };
  // More than 64, so counting brackets inside a string would wrongly refuse the text.
  const std::string brackets(100, '[');
  // Opens over 2000 brackets but is never more than 3 deep, so closing brackets must lower the
  // count.
  std::string siblings = "[";
  for (int i = 0; i < 1000; ++i) siblings += "[[1]],";
  siblings += "{}]";
  // After an escaped quote the string goes on, so its brackets do not count. After an escaped
  // backslash the next quote ends it, so 64 arrays inside the outer one make 65.
  const std::vector<Case> cases = {
      {"arrays 64 deep", nested(64, "[", "", "]"), false},
      {"arrays 65 deep", nested(65, "[", "", "]"), true},
      {"objects 64 deep", nested(64, R"({"a":)", "1", "}"), false},
      {"objects 65 deep", nested(65, R"({"a":)", "1", "}"), true},
      {"arrays and objects 66 deep", nested(33, R"([{"a":)", "1", "}]"), true},
      {"a thousand siblings", siblings, false},
      {"brackets in a value", R"([")" + brackets + R"("])", false},
      {"brackets in a key", R"({")" + brackets + R"(": 1})", false},
      {"brackets after an escaped quote", R"(["\")" + brackets + R"("])", false},
      {"brackets after an escaped backslash", R"(["\\",)" + nested(64, "[", "", "]") + "]", true},
      {"a command's arguments", R"({"freq":110,"velocity":0.8,"durationSec":0.5,"delaySec":0})",
       false},
      {"a mebibyte of [", std::string(1 << 20, '['), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status whole = invoke_check_json_depth(c.text);
    EXPECT_EQ(whole.ok() ? "" : whole.error(), c.too_deep ? "nested more than 64 levels deep" : "");
    JsonDepthScan scan;
    bool refused = false;
    // Each feed overwrites the last result, so a refusal must persist: the 65 closing brackets
    // that follow the deepest point must not clear it.
    for (const char& byte : c.text) refused = !invoke_json_depth_feed(scan, {&byte, 1}).ok();
    EXPECT_EQ(refused, c.too_deep) << "fed byte by byte";
  }
}

}  // namespace
