// SemVer: the parse against the grammar check and the text it came from, and the orders against
// the parsed fields (precedence by the core numbers first, the total order consistent, antisymmetric
// and transitive). The input holds up to three versions, one a line.
#include <compare>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/semver.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace mirval;

// The dot is added only once `out` holds something, so {"rc", "1"} gives "rc.1" and one identifier
// stands alone; this relies on identifiers not being empty, as the SemVer grammar requires.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ".") + id;
  return out;
}

// The version written out again.
std::string text_of(const SemVer& v) {
  std::string out = v.core();
  if (!v.pre_release.empty()) out += "-" + joined(v.pre_release);
  if (!v.build.empty()) out += "+" + joined(v.build);
  return out;
}

// Comparing 0 with an ordering swaps less and greater and leaves equal as it is.
std::strong_ordering flipped(std::strong_ordering order) { return 0 <=> order; }

void check_one(std::string_view text) {
  const auto v = parse_semver(text);
  // The grammar takes core numbers of any length; the parse only those that fit 64 bits.
  if (v) fuzz::check(is_semver_text(text), "a parsed version passes the grammar", text);
  // A refused text ends here without asking the grammar, since the two may differ:
  // 18446744073709551616.0.0 is well formed but one past the largest 64-bit number.
  if (!v) return;
  fuzz::check(text_of(*v) == text, "a version writes out as the text it came from", text);
  fuzz::check(parse_semver(text_of(*v)) == v, "the written text parses to the same version", text);
  fuzz::check(parse_semver_lenient_v("v" + std::string(text)) == v, "a leading v reads the same", text);
  fuzz::check(semver_total_order(*v, *v) == 0 && semver_precedence(*v, *v) == 0, "a version equals itself", text);
}

void check_pair(const SemVer& a, const SemVer& b, std::string_view texts) {
  const auto precedence = semver_precedence(a, b);
  const auto total = semver_total_order(a, b);
  fuzz::check(semver_precedence(b, a) == flipped(precedence), "precedence is antisymmetric", texts);
  fuzz::check(semver_total_order(b, a) == flipped(total), "the total order is antisymmetric", texts);
  fuzz::check((total == 0) == (a == b), "the total order calls only the same version equal", texts);
  fuzz::check(precedence == 0 || total == precedence, "the total order refines precedence", texts);
  // Read as an implication: with equal precedence and equal build, the total order must be equal
  // too. 1.0.0+a and 1.0.0+b may still differ in it.
  fuzz::check(precedence != 0 || a.build != b.build || total == 0, "only build metadata splits equal precedence",
              texts);
  // The tuples compare field by field as numbers: for 1.10.0 and 1.9.9 the minor 10 against 9
  // decides, and the patch is not reached.
  const auto core = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
  if (core != 0) fuzz::check(precedence == core, "the core numbers decide first", texts);
  if (core == 0 && a.pre_release.empty() != b.pre_release.empty())
    fuzz::check(precedence == (a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less),
                "a version without pre-release orders after one with", texts);
  if (core == 0 && a.pre_release == b.pre_release)
    fuzz::check(precedence == 0, "build metadata is no precedence", texts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  std::vector<std::string_view> texts;
  // Takes at most three lines and ignores the rest. A line as long as `rest` means no line feed
  // was found, so it was the last; "1.0.0\n" gives "1.0.0" and then an empty text.
  for (auto rest = text; texts.size() < 3;) {
    const auto [line, after] = fuzz::split_once(rest, '\n');
    texts.push_back(line);
    if (line.size() == rest.size()) break;
    rest = after;
  }
  std::vector<SemVer> versions;
  for (const auto t : texts) {
    check_one(t);
    if (auto v = parse_semver(t)) versions.push_back(std::move(*v));
  }
  // Runs both (a, b) and (b, a), and each version against itself, so the equal cases are reached
  // even with a single version.
  for (std::size_t i = 0; i < versions.size(); ++i)
    for (std::size_t j = 0; j < versions.size(); ++j) check_pair(versions[i], versions[j], text);
  if (versions.size() == 3) {
    const auto& [a, b, c] = std::tie(versions[0], versions[1], versions[2]);
    // Only versions already in ascending or equal order as given test this; 3.0.0, 2.0.0, 1.0.0
    // passes through unchecked.
    for (auto order : {semver_precedence, semver_total_order})
      if (order(a, b) <= 0 && order(b, c) <= 0) fuzz::check(order(a, c) <= 0, "the orders are transitive", text);
  }
  return 0;
}
