// Semantic version parsing and precedence.
#include "host/semver.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// Plain ASCII ranges, so the result depends neither on the locale nor on the sign of char.
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, hence the check after the loop.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// A numeric core part: digits only, no leading zero, fits 64 bits.
bool parse_core_number(std::string_view s, std::uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned overflow would wrap silently. With v =
    // 1844674407370955161, d = 5 gives exactly UINT64_MAX and passes, while d = 6 lowers the limit
    // to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Keeps empty parts so that callers can refuse them: "1..2" gives "1", "" and "2", and empty text
// gives one empty part. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool valid_identifier(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!is_ident_char(c)) return false;
  return true;
}

// Numeric identifiers carry no leading zeros, so a longer one is larger; this also
// orders identifiers too long for 64 bits correctly.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // "9" against "10" is decided here by length; comparing the characters would put "9" higher.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> semver_parse(std::string_view text) {
  // Copied before `text` is cut down, so that errors quote the whole input.
  const std::string shown(text);
  const auto bad = [&](const char* why) {
    return Error{fmt::format("invalid version \"{}\": {}", shown, why)};
  };
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);

  SemVer v;
  // Build metadata comes off first because it may hold hyphens: in "1.2.3+a-b" the dash search
  // below would otherwise find a pre-release.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    for (std::string_view id : split_dots(build))
      if (!valid_identifier(id)) return bad("malformed build metadata");
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-x-y" has the
  // single identifier "x-y".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split_dots(text.substr(dash + 1))) {
      if (!valid_identifier(id)) return bad("malformed pre-release");
      // "0" and "01a" pass, "01" does not. `compare_numeric` relies on this when it compares
      // lengths.
      if (all_digits(id) && id.size() > 1 && id[0] == '0')
        return bad("numeric pre-release identifier with a leading zero");
      v.pre.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) return bad("expected major.minor.patch");
  if (!parse_core_number(core[0], v.major) || !parse_core_number(core[1], v.minor) ||
      !parse_core_number(core[2], v.patch))
    return bad("major, minor and patch must be numbers without leading zeros");
  return v;
}

std::strong_ordering semver_compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // Numbers compare by value, other identifiers by ASCII order, and a number ranks below a
    // non-number: 1.0.0-2 < 1.0.0-10 < 1.0.0-alpha.
    const bool xn = all_digits(x), yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn)
      c = compare_numeric(x, y);
    else if (xn != yn)
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = x.compare(y) <=> 0;
    if (c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre.size() <=> b.pre.size();
}

// Two versions that `semver_compare` calls equal can still differ here, because the build metadata
// is part of the text.
std::string semver_text(const SemVer& v) {
  std::string s = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  if (!v.build.empty()) s += "+" + v.build;
  return s;
}
