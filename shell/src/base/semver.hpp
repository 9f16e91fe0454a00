#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirval {

// A Semantic Versioning 2.0.0 version: MAJOR.MINOR.PATCH without leading zeros, an optional
// pre-release after "-" and optional build metadata after "+".
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers; empty when there is none
  std::vector<std::string> build;        // identifiers; empty when there is none

  std::string core() const;  // "MAJOR.MINOR.PATCH"
  bool operator==(const SemVer&) const = default;
};

// Whether the text is a SemVer 2.0.0 version by grammar alone (core numbers of any length).
bool is_semver_text(std::string_view text);

// The version, when the text is exactly one (nothing before or after, each core number fits 64 bits).
std::optional<SemVer> parse_semver(std::string_view text);

// The same after removing every leading lower-case "v" ("vv1.4.0" reads as 1.4.0): how an update's
// version is read everywhere, by the check, the signed-version match and the cache's prune alike.
std::optional<SemVer> parse_semver_lenient_v(std::string_view text);

// SemVer precedence: core numbers, then pre-release (none after any); build metadata is ignored.
std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// A total order: precedence first, then build metadata, none before any; identifiers in turn, two
// all-digit ones by value (leading zeros ignored; equal values, the shorter text first), an all-digit
// one before any other, others bytewise; equal so far, the longer list after.
std::strong_ordering semver_total_order(const SemVer& a, const SemVer& b);

}  // namespace mirval
