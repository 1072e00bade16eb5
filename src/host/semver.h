// Semantic versions (SemVer 2.0) for the updater: parsing and precedence. Any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sys/result.h"

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, empty for a release
  std::string build;             // build metadata, ignored by precedence
};

// Parses "1.2.3", "1.2.3-rc.1+build.5"; one leading "v" is allowed. Anything else is an
// error, never a best guess.
Result<SemVer> semver_parse(std::string_view text);

// Precedence: build metadata ignored, a pre-release below its release.
std::strong_ordering semver_compare(const SemVer& a, const SemVer& b);

// The canonical text (no leading "v"), build metadata included.
std::string semver_text(const SemVer& v);
