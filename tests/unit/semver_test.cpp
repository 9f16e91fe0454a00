/*
 * Covers version texts in three steps: which ones the grammar accepts, what parsing keeps of them,
 * and how two parsed versions compare. Grammar and parsing are checked apart because a text can be
 * well formed and still not parse. Comparison comes in two forms, a total order that also looks at
 * build metadata and a precedence that ignores it.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirval {
namespace {

TEST(SemVer, GrammarTable) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0.3.6", true},
      {"1.4.0-beta.2+build.7", true},
      {"1.0.0-0", true},
      {"1.0.0+007", true},
      {"1.0.0-x-y.z--", true},
      {"01.4.0", false},
      {"1.4", false},
      {"1.4.0-", false},
      {"1.4.0+", false},
      {"1.4.0-01", false},
      {"1.4.0-a..b", false},
      {"v1.4.0", false},
      {" 1.4.0", false},
      {"1.4.0 ", false},
      {"1.4.0.1", false},
      {"1.4.0-é", false},
      {"", false},
      {"1..0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_semver_text(c.text), c.valid) << c.text;
}

TEST(SemVer, ParseKeepsFieldsAndBoundsCoreNumbers) {
  const auto v = parse_semver("1.4.0-beta.2+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->core(), "1.4.0");
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "7"}));
  // The largest 64-bit unsigned value still fits a core number; one more is refused rather than
  // wrapped to 0.
  EXPECT_TRUE(parse_semver("18446744073709551615.0.0"));
  EXPECT_FALSE(parse_semver("18446744073709551616.0.0"));
  EXPECT_TRUE(is_semver_text("18446744073709551616.0.0"));  // grammar alone has no bound
  // The lenient form drops more than one leading v, but not a capital one.
  EXPECT_EQ(parse_semver_lenient_v("vv1.4.0"), parse_semver("1.4.0"));
  EXPECT_FALSE(parse_semver_lenient_v("V1.4.0"));
}

TEST(SemVer, OrdersTable) {
  // Each row orders strictly before the next, by the total order; `same_precedence` marks pairs
  // that differ only in build metadata.
  struct Case {
    const char* lower;
    const char* higher;
    bool same_precedence;
  };
  // Numeric identifiers compare by value, so beta.2 comes before beta.11. The pair of 20 and 21
  // digits exceeds 64 bits, so converting to an integer would not do. Build parts 1 and 01 have
  // equal values and still need a fixed order.
  const Case cases[] = {
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", false},
      {"1.0.0-alpha.beta", "1.0.0-beta", false},
      {"1.0.0-beta.2", "1.0.0-beta.11", false},
      {"1.0.0-rc.1", "1.0.0", false},
      {"1.9.0", "1.10.0", false},
      {"1.0.0-99999999999999999999", "1.0.0-100000000000000000000", false},
      {"1.5.0", "1.5.0+1", true},
      {"1.5.0+1", "1.5.0+2", true},
      {"1.5.0+2", "1.5.0+10", true},
      {"1.5.0+1", "1.5.0+01", true},
      {"1.5.0+9", "1.5.0+a", true},
      {"1.5.0+a", "1.5.0+a.1", true},
  };
  for (const auto& c : cases) {
    const auto a = parse_semver(c.lower), b = parse_semver(c.higher);
    ASSERT_TRUE(a && b) << c.lower << " " << c.higher;
    EXPECT_EQ(semver_total_order(*a, *b), std::strong_ordering::less) << c.lower << " < " << c.higher;
    // Asking in the other direction too catches a comparison that answers less for both.
    EXPECT_EQ(semver_total_order(*b, *a), std::strong_ordering::greater) << c.higher << " > " << c.lower;
    EXPECT_EQ(semver_precedence(*a, *b) == 0, c.same_precedence) << c.lower << " ~ " << c.higher;
  }
}

}  // namespace
}  // namespace mirval
