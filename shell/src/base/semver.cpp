/*
 * Reads version texts and orders them. One grammar splitter cuts a text into core, pre-release and
 * build pieces; the plain text check stops there, while parsing goes on to turn the core into
 * 64-bit numbers. The lenient reader strips its prefix and then parses as strictly as the other.
 * Precedence compares core and pre-release, and the total order consults build metadata only to
 * break a tie.
 */
#include "base/semver.hpp"

#include <algorithm>
#include <charconv>

namespace mirval {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Needs a non-empty text, since front() is read; callers test is_digits first. "0" passes, "01"
// does not.
bool no_leading_zero(std::string_view digits) { return digits.size() == 1 || digits.front() != '0'; }

// Splits at every "."; empty when any identifier is empty or fails the check.
template <typename Check>
std::optional<std::vector<std::string>> split_identifiers(std::string_view text, Check check) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    // Both checks used here refuse an empty part, so "a..b" and a trailing dot as in "a." fail.
    if (!check(part)) return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// The core parts are views into the text that was split, so they must not outlive it; the
// identifiers are copies.
struct Pieces {
  std::string_view core[3];
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

std::optional<Pieces> split_version(std::string_view text) {
  Pieces pieces;
  // Build metadata is cut off first because it may itself hold "-": in "1.0.0+a-b" the dash
  // belongs to the build, not to a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), is_identifier);
    if (!build) return std::nullopt;
    pieces.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first "-" separates; later ones are part of an identifier, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), [](std::string_view id) {
      return is_identifier(id) && (!is_digits(id) || no_leading_zero(id));
    });
    if (!pre) return std::nullopt;
    pieces.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    const auto dot = i < 2 ? text.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    const auto part = text.substr(0, dot);
    if (!is_digits(part) || !no_leading_zero(part)) return std::nullopt;
    pieces.core[i] = part;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return pieces;
}

// Digit strings by value: leading zeros dropped, then the longer is larger, then bytewise.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // An all-zero text finds no other character; the clamp to its size then leaves it empty, so "0"
  // and "00" compare equal.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre_release(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Sizes are compared in reverse: with a empty and b holding one identifier, 1 <=> 0 makes a the
  // greater, so 1.0.0 is above 1.0.0-rc.
  if (a.empty() || b.empty()) return b.size() <=> a.size();  // none orders after any
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = is_digits(a[i]), b_num = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_num && b_num) {
      order = compare_numeric(a[i], b[i]);
    } else if (a_num != b_num) {
      order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // All shared identifiers were equal, so "alpha" comes before "alpha.1".
  return a.size() <=> b.size();
}

std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_num = is_digits(a[i]), b_num = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_num && b_num) {
      order = compare_numeric(a[i], b[i]);
      // Build identifiers may have leading zeros, so "1" and "01" tie by value; the length keeps
      // different texts from comparing equal.
      if (order == 0) order = a[i].size() <=> b[i].size();
    } else if (a_num != b_num) {
      order = a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  return a.size() <=> b.size();  // none (an empty list) orders before any
}

}  // namespace

std::string SemVer::core() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

bool is_semver_text(std::string_view text) { return split_version(text).has_value(); }

std::optional<SemVer> parse_semver(std::string_view text) {
  auto pieces = split_version(text);
  if (!pieces) return std::nullopt;
  SemVer version;
  std::uint64_t* fields[3] = {&version.major, &version.minor, &version.patch};
  for (int i = 0; i < 3; ++i) {
    const auto part = pieces->core[i];
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    // A core number above 64 bits ends here, so a text can pass is_semver_text and still not
    // parse.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  }
  version.pre_release = std::move(pieces->pre_release);
  version.build = std::move(pieces->build);
  return version;
}

std::optional<SemVer> parse_semver_lenient_v(std::string_view text) {
  // A text of nothing but "v" becomes empty and is refused by the parser.
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  return parse_semver(text);
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::strong_ordering semver_total_order(const SemVer& a, const SemVer& b) {
  if (auto order = semver_precedence(a, b); order != 0) return order;
  return compare_build(a.build, b.build);
}

}  // namespace mirval
