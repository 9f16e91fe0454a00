/*
 * Follows a request through the asset server: the path is decoded and looked up, falls back to the
 * page when unknown, and the page gets its nonces and a merged security policy. The assets and the
 * policy come from one shared generated context, while the nonces come from a counter, which makes
 * the served text predictable. The last tests take the two helpers, path decoding and policy
 * merging, on their own.
 */
#include "package/serve_asset.hpp"

#include <gtest/gtest.h>

#include "package/app_context.hpp"
#include "package/page_scan.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

// Built on the first call and kept for the whole run, so references into it stay valid across
// tests.
const AppContext& context() {
  static const AppContext c = generated_context();
  return c;
}

NonceSource counting_nonces() {
  // The count lives inside the returned closure, so each new source starts again and its first
  // nonce is 1.
  return [n = std::uint64_t{0}]() mutable { return ++n; };
}

TEST(ServeAsset, PathLookupAndFallBacks) {
  const struct {
    const char* request;
    const char* served;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"index", "/index.html"},  // + ".html"
      {"/whats-new.txt", "/whats-new.txt"},
      {"/whats%2Dnew.txt", "/whats-new.txt"},  // percent-decoded
      {"/nothing-here.js", "/index.html"},     // unknown: the page
      {"/../../etc/passwd", "/index.html"},    // never a file from disk
      {"/%2E%2E/%2E%2E/etc/passwd", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  for (const auto& c : cases) {
    auto response = serve_asset(c.request, context().assets, context().config.csp, counting_nonces());
    ASSERT_TRUE(response.ok()) << c.request;
    EXPECT_EQ(response.value().path, c.served) << c.request;
  }
}

TEST(ServeAsset, PageGetsFreshNoncesAndTheMergedPolicy) {
  auto response = serve_asset("/", context().assets, context().config.csp, counting_nonces());
  ASSERT_TRUE(response.ok());
  const AssetResponse& page = response.value();
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  // A placeholder left in the body would not match the nonce in the policy, and the browser would
  // not accept the style on the strength of it.
  EXPECT_EQ(page.body.find(kStyleNoncePlaceholder), std::string::npos);
  EXPECT_NE(page.body.find("<style nonce=\"1\">"), std::string::npos);

  // The hashes are appended in the order the asset table lists them; another order would fail the
  // search below.
  std::string expected_scripts = "script-src 'self'";
  for (const auto& hash : context().assets.hashes("/index.html")) expected_scripts += " " + hash;
  ASSERT_TRUE(page.content_security_policy);
  const std::string& policy = *page.content_security_policy;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // nonce here must be the one in the style tag above.
  EXPECT_EQ(policy.rfind("default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-1'", 0), 0u) << policy;
  EXPECT_NE(policy.find(expected_scripts), std::string::npos) << policy;

  // Two loads never share a nonce.
  auto first = serve_asset("/", context().assets, context().config.csp);
  auto second = serve_asset("/", context().assets, context().config.csp);
  EXPECT_NE(first.value().content_security_policy, second.value().content_security_policy);
}

TEST(ServeAsset, NotesAreTextWithoutPolicyAndMatchReleaseInfo) {
  auto response = serve_asset("/whats-new.txt", context().assets, context().config.csp, counting_nonces());
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().content_type, "text/plain; charset=utf-8");
  EXPECT_FALSE(response.value().content_security_policy);
  EXPECT_EQ(response.value().body, release_notes_text());
  EXPECT_EQ(response.value().body, test::read_file(MIRVAL_SOURCE_DIR "/src/whats-new.txt"));
}

TEST(ServeAsset, WithoutPolicyThePageIsServedUnchanged) {
  auto response = serve_asset("/", context().assets, std::nullopt, counting_nonces());
  ASSERT_TRUE(response.ok());
  EXPECT_FALSE(response.value().content_security_policy);
}

TEST(ServeAsset, AnEmptyTableFails) {
  static const GeneratedAssets empty{};
  // Unknown paths fall back to the page, but this table has no page either, so the call has to
  // report an error.
  EXPECT_FALSE(serve_asset("/", EmbeddedAssets(empty), std::nullopt, counting_nonces()).ok());
}

// Decoding yields bytes first and repairs the UTF-8 afterwards: C3 A9 together form one character,
// while C3 alone becomes the replacement character. Malformed escapes such as %zz stay as they
// are.
TEST(PercentDecode, InvalidUtf8BecomesReplacementCharacters) {
  EXPECT_EQ(percent_decode_path("/a%20b%2f"), "/a b/");
  EXPECT_EQ(percent_decode_path("/%C3%A9"), "/\xC3\xA9");
  EXPECT_EQ(percent_decode_path("/%ff"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_path("/%C3"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_path("/%zz%4"), "/%zz%4");
}

TEST(MergePolicy, AddsSourcesToTheRightDirectives) {
  // The four source lists are, in order, script nonces, script hashes, style nonces and style
  // hashes. A missing directive is added when it has sources to carry, and 'self' joins a changed
  // directive that lacks it. With no sources, just the stray spaces and empty directives go.
  const struct {
    const char* policy;
    PolicySources sources;
    const char* merged;
  } cases[] = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'",
       {{}, {"'sha256-A='", "'sha256-B='"}, {"7", "8"}, {}},
       "default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-7' 'nonce-8'; script-src 'self' 'sha256-A=' "
       "'sha256-B='"},
      {"default-src 'none'; script-src 'self' https://x",
       {{"5"}, {"'sha256-A='"}, {}, {}},
       "default-src 'none'; script-src 'self' https://x 'nonce-5' 'sha256-A='"},
      {"style-src 'unsafe-inline'", {{}, {}, {}, {"'sha256-S='"}}, "style-src 'unsafe-inline' 'self' 'sha256-S='"},
      {" default-src  'self' ;; ", {}, "default-src 'self'"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_policy(c.policy, c.sources), c.merged) << c.policy;
}

}  // namespace
}  // namespace mirval
