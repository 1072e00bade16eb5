/*
 * Checks version parsing, ordering and printing through semver_parse, semver_compare and
 * semver_text. The ordering tests go through a helper that reports a text that does not parse,
 * while the malformed texts are given to semver_parse directly so that their errors can be
 * examined.
 */
#include "host/semver.h"

#include <gtest/gtest.h>

namespace {

SemVer parse(const char* text) {
  auto v = semver_parse(text);
  EXPECT_TRUE(v.ok()) << text << ": " << (v.ok() ? "" : v.error());
  // A failed parse yields a default version, so the comparison still runs after the failure is
  // recorded.
  return v.ok() ? v.value() : SemVer{};
}

TEST(SemVer, PrecedenceFollowsTheChainFromAlphaToRelease) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                         "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                         "1.0.0-rc.1",  "1.0.0",         "1.0.19",
                         "1.0.20",      "1.1.0",         "2.0.0"};
  const std::size_t n = std::size(chain);
  // Compares all 144 pairs, so equality and both directions are covered; the index order is the
  // expected result.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      EXPECT_EQ(semver_compare(parse(chain[i]), parse(chain[j])), i <=> j)
          << chain[i] << " vs " << chain[j];
}

TEST(SemVer, BuildMetadataAndALeadingVDoNotChangePrecedence) {
  EXPECT_EQ(semver_compare(parse("1.0.19+build.7"), parse("1.0.19")), std::strong_ordering::equal);
  EXPECT_EQ(semver_compare(parse("v1.0.20"), parse("1.0.20")), std::strong_ordering::equal);
  EXPECT_EQ(semver_text(parse("v1.0.20-rc.1+b.2")), "1.0.20-rc.1+b.2");
}

TEST(SemVer, NumbersCompareNumericallyEvenBeyondSixtyFourBits) {
  EXPECT_TRUE(semver_compare(parse("1.9.0"), parse("1.10.0")) < 0);
  // Twenty digits against twenty-one: as text, the 9s would sort last.
  EXPECT_TRUE(semver_compare(parse("1.0.0-99999999999999999999"),
                             parse("1.0.0-100000000000000000000")) < 0);
  EXPECT_TRUE(semver_compare(parse("1.0.0-999"), parse("1.0.0-a")) < 0);
}

TEST(SemVer, MalformedVersionsAreErrors) {
  // 18446744073709551616 is 2^64, too large for a major number, though pre-release numbers may be
  // longer.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0+", "1.0.0-a_b", "vv1.0.0", "V1.0.0", " 1.0.0",
                          "1.0.0 ", "-1.0.0", "1.0.x", "18446744073709551616.0.0", "1.0.0+a..b"}) {
    auto v = semver_parse(bad);
    EXPECT_FALSE(v.ok()) << '"' << bad << '"';
    if (!v.ok()) {
      EXPECT_NE(v.error().find("invalid version"), std::string::npos);
    }
  }
}

}  // namespace
