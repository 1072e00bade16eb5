/*
 * Pins the observable behaviour of the validate functions with GoogleTest: the accepted value, the
 * error text and the exact bytes written to stderr. Most tests walk a table of cases, so a new
 * case is usually one more row. The number format is checked on its own first, because the clamp
 * notices and the finite-value errors print numbers in that same form. Calls to validate_f32 run
 * under a stderr capture, which lets a test tell a silent pass from a clamp with a notice.
 */
#include "lib/validate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Shortest means just enough digits to get the same float back: 0.05f is not exactly 0.05, yet
// prints as "0.05". Plain means no exponent even at the extremes, so 1e-7f gives "0.0000001" and
// the largest float gives 39 digits. Negative zero keeps its sign.
TEST(ValidateFormat, NumbersArePrintedInTheShortestPlainDecimalThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {25000.0f, "25000"},
      {20000.0f, "20000"},
      {0.0f, "0"},
      {-24.0f, "-24"},
      {0.001f, "0.001"},
      {0.05f, "0.05"},
      {0.99f, "0.99"},
      {0.95f, "0.95"},
      {1.5f, "1.5"},
      {0.0001f, "0.0001"},
      {1e-7f, "0.0000001"},
      {-0.0f, "-0"},
      {3.4028235e38f, "340282350000000000000000000000000000000"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_format_f32(c.value), c.text);
  }
}

// Both bounds are inclusive: 16 and 20000 pass with an empty notice, while 15.5 becomes 16 and the
// notice shows the value before clamping.
TEST(ValidateF32, ClampsOutOfRangeValuesWithOneNoticeAndPassesBoundsSilently) {
  struct Case {
    const char* name;
    float value, min, max;
    float accepted;
    const char* notice;
  };
  const Case cases[] = {
      {"freq", 25000.0f, 16.0f, 20000.0f, 20000.0f,
       "[validate] freq clamped: 25000 \u2192 [16, 20000]\n"},
      {"freq", 16.0f, 16.0f, 20000.0f, 16.0f, ""},
      {"freq", 20000.0f, 16.0f, 20000.0f, 20000.0f, ""},
      {"freq", 15.5f, 16.0f, 20000.0f, 16.0f, "[validate] freq clamped: 15.5 \u2192 [16, 20000]\n"},
      {"release", 0.0f, 0.001f, 60.0f, 0.001f,
       "[validate] release clamped: 0 \u2192 [0.001, 60]\n"},
      {"velocity", 1.5f, 0.0f, 1.0f, 1.0f, "[validate] velocity clamped: 1.5 \u2192 [0, 1]\n"},
      {"low_gain_db", -30.0f, -24.0f, 24.0f, -24.0f,
       "[validate] low_gain_db clamped: -30 \u2192 [-24, 24]\n"},
      {"chorus_rate", 0.0f, 0.05f, 10.0f, 0.05f,
       "[validate] chorus_rate clamped: 0 \u2192 [0.05, 10]\n"},
      {"amount", 3.4028235e38f, 0.0f, 0.99f, 0.99f,
       "[validate] amount clamped: 340282350000000000000000000000000000000 \u2192 [0, 0.99]\n"},
  };
  for (const Case& c : cases) {
    // GoogleTest allows one stderr capture at a time, so each pass must collect its text before
    // the next begins.
    testing::internal::CaptureStderr();
    Result<float> r = validate_f32(c.name, c.value, c.min, c.max);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice) << c.name << " " << c.value;
    // ASSERT leaves the test on failure, so value() is not read from a failed result.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.accepted);
  }
}

TEST(ValidateF32, NegativeZeroPassesARangeStartingAtZeroUnchanged) {
  testing::internal::CaptureStderr();
  Result<float> r = validate_f32("velocity", -0.0f, 0.0f, 1.0f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0.0f);
  // -0.0f == 0.0f is true, so only the sign bit shows that the value was not replaced by the lower
  // bound.
  EXPECT_TRUE(std::signbit(r.value()));
}

// Infinity must be an error here, not clamped to 1, and NaN compares false with both bounds, so
// range comparisons alone would not catch it.
TEST(ValidateF32, ValuesThatAreNotFiniteFailWithoutANotice) {
  struct Case {
    const char* name;
    float value;
    const char* error;
  };
  const Case cases[] = {
      {"freq", kInf, "freq must be finite (got inf)"},
      {"gain", -kInf, "gain must be finite (got -inf)"},
      {"duration_sec", kNaN, "duration_sec must be finite (got NaN)"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Result<float> r = validate_f32(c.name, c.value, 0.0f, 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Short names come back as given: "saw" is not expanded to "sawtooth".
TEST(ValidateOscType, AcceptsExactlyTheTwelveNames) {
  for (const char* name : {"saw", "tri", "sine", "square", "sawtooth", "triangle", "fatsaw",
                           "fattri", "fatsine", "fatsquare", "fatsawtooth", "fattriangle"}) {
    Result<std::string> r = validate_osc_type(name);
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r.value(), name);
  }
}

TEST(ValidateOscType, RefusesOtherTextsQuotingThemAsAStringLiteral) {
  struct Case {
    // A std::string with an explicit length, since a C string would end at the NUL in "nul\0x".
    std::string text;
    // Includes the surrounding quotes; control characters are escaped, while a printable non-ASCII
    // letter stays as it is.
    const char* shown;
  };
  const Case cases[] = {
      {"Saw", R"("Saw")"},
      {"", R"("")"},
      {" saw", R"(" saw")"},
      {"sine\n", R"("sine\n")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there", R"("tab\there")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b", R"("esc\u{1b}")"},
      {"s\u00e4w", "\"s\u00e4w\""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = validate_osc_type(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(
        r.error(),
        std::string("osc_type must be one of sawtooth/triangle/sine/square (got ") + c.shown + ")");
  }
}

}  // namespace
