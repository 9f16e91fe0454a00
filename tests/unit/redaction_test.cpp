#include "log/redaction.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "support/reference_redaction.hpp"
#include "support/sample_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

using test::ScopedEnv;

struct Case {
  std::string in;
  std::string out;
};

// The first implementation, kept as the reference, gives the same bytes.
void expect_redacted(const std::string& in, const std::string& out) {
  EXPECT_EQ(redact_log_text(in), out) << in;
  EXPECT_EQ(test::reference_redact_log_text(in), out) << in;
}

// No profile folder in the environment: only the fixed patterns act.
class RedactionTest : public ::testing::Test {
 protected:
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv home_{"HOME", std::nullopt};
};

TEST_F(RedactionTest, FixedPatterns) {
  const Case cases[] = {
      // Line breaks and NUL become blanks; other controls stay; ill-formed UTF-8 becomes U+FFFD.
      {"a\r\nb", "a  b"},
      {std::string("a\0b", 3), "a b"},
      {"a\tb", "a\tb"},
      {"a\xff\xc3z", "a\uFFFD\uFFFDz"},
      // E-mail addresses; white space is Unicode White_Space (a no-break space ends the address).
      {"mail someone@example.com now", "mail [redacted] now"},
      {"x@y.\u0440\u0444 ok", "[redacted] ok"},
      {"a\u00A0b@c.de", "a\u00A0[redacted]"},
      {"a@b.c", "a@b.c"},
      // Bearer and Basic with their scheme word; a Unicode word boundary before the word.
      {"Authorization: Bearer abc.def", "[redacted]"},
      {"basic dXNlcjpwYXNz rest", "[redacted] rest"},
      {"Bearer\u2003abc", "[redacted]"},
      {"xBearer abc", "xBearer abc"},
      {"\u00E9Bearer abc", "\u00E9Bearer abc"},
      {"\u2014Bearer abc", "\u2014[redacted]"},
      // JSON Web Tokens, case-sensitive, bounded by Unicode word boundaries on both sides.
      {"jwt eyJhbGciOi.eyJzdWIi.sig-nature ok", "jwt [redacted] ok"},
      {"EYJa.b.c", "EYJa.b.c"},
      {"xeyJa.b.c", "xeyJa.b.c"},
      {"eyJa.b.c\u00E9", "eyJa.b.c\u00E9"},
      {"eyJa.b.c-\u00E9", "[redacted]\u00E9"},
      // Service tokens: prefixes, at least six characters, the longest run that ends on a boundary.
      {"key sk-abcdef123 end", "key [redacted] end"},
      {"ghp_ABCDEFabcdef0123456789", "[redacted]"},
      {"github_pat_11AAAA_bbbb", "[redacted]"},
      {"xoxb-1234-5678-abcd xoxs-123456 xoxz-123456", "[redacted] [redacted] xoxz-123456"},
      {"AKIAIOSFODNN7EXAMPLE akiaiosfodnn7example", "[redacted] [redacted]"},
      {"sk-abcde sk-abcdef", "sk-abcde [redacted]"},
      {"sk-abcdef\u00E9", "sk-abcdef\u00E9"},
      {"sk-abcdef-gh\u00E9", "[redacted]gh\u00E9"},
      {"\u017Fk-abcdef", "[redacted]"},  // long s folds to s
      // Credential assignments.
      {"token=abc; Application", "[redacted]; Application"},
      {"password=\"a b c\" rest", "[redacted] rest"},
      {"{\"api_key\": \"x\\\"y\", \"n\": 1}", "{[redacted], \"n\": 1}"},
      {"'secret' = 'a\\'b' tail", "[redacted] tail"},
      {"x\"token=1", "x[redacted]"},
      {"set-cookie: a=b; path", "[redacted]; path"},
      {"token\u00A0=\u00A0ab\u00A0cd", "[redacted]\u00A0cd"},
      {"monkey=1 tokens=2 \u00E9token=3", "monkey=1 tokens=2 \u00E9token=3"},
      {"password=me@x.org", "[redacted]"},
      // Private-key blocks take the rest of the text.
      {"x -----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", "x [redacted]"},
      {"-----begin openssh private key----- abc", "[redacted]"},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----", "[redacted]"},
      {"-----BEGIN PUBLIC KEY----- abc", "-----BEGIN PUBLIC KEY----- abc"},
      // Profile paths of any user.
      {"C:\\Users\\Any Name\\x", "%USERPROFILE%\\x"},
      {"\\\\?\\c:\\\\users\\bob\\f", "%USERPROFILE%\\f"},
      {"d:/Documents and Settings/bob/f", "%USERPROFILE%/f"},
      {"/home/someone/x and /Users/bob", "%USERPROFILE%/x and %USERPROFILE%"},
      {"/home/a\u00A0b", "%USERPROFILE%\u00A0b"},
  };
  for (const auto& c : cases) expect_redacted(c.in, c.out);
}

TEST_F(RedactionTest, ProfileFolderFromTheEnvironment) {
  struct ProfileCase {
    std::optional<std::string> userprofile;
    std::optional<std::string> home;
    std::string in;
    std::string out;
  };
  const ProfileCase cases[] = {
      {"C:\\Users\\someone\\", {}, "C:/USERS/SOMEONE/Documents", "%USERPROFILE%/Documents"},
      {"C:\\Users\\someone\\", {}, "C:\\\\Users\\\\someone\\\\Documents", "%USERPROFILE%\\\\Documents"},
      {"C:\\Users\\someone", {}, "C:\\Users\\someone2", "%USERPROFILE%2"},
      {{}, "/srv/me/", "at /srv/me/notes and /SRV/ME", "at %USERPROFILE%/notes and %USERPROFILE%"},
      {"", "/srv/me", "/srv/me/x", "/srv/me/x"},  // set but empty: no folder, and no fall-back
      {"\\/", {}, "a\\/b", "a\\/b"},              // nothing left after trimming
      {"/opt/a+b (c)", {}, "/opt/A+B (C)/x", "%USERPROFILE%/x"},
      {"/data/\u00C4rger", {}, "/DATA/\u00E4RGER/x", "%USERPROFILE%/x"},
      {{}, "/srv/\xff", "/srv/\xff/x", "%USERPROFILE%/x"},
  };
  for (const auto& c : cases) {
    ScopedEnv profile("USERPROFILE", c.userprofile);
    ScopedEnv home("HOME", c.home);
    expect_redacted(c.in, c.out);
  }
}

// Every change to the environment between two lines is seen, also those that leave the
// environment's array as long as it was: a removal and an addition, a putenv text changed in place.
TEST_F(RedactionTest, FollowsTheEnvironmentFromLineToLine) {
  EXPECT_EQ(redact_log_text("/srv/a/x"), "/srv/a/x");
  static char home_entry[] = "HOME=/srv/a";
  ASSERT_EQ(putenv(home_entry), 0);
  EXPECT_EQ(redact_log_text("/srv/a/x /srv/b/x"), "%USERPROFILE%/x /srv/b/x");
  home_entry[10] = 'b';  // the same entry, another value
  EXPECT_EQ(redact_log_text("/srv/a/x /srv/b/x"), "/srv/a/x %USERPROFILE%/x");

  setenv("MIRVAL_TEST_FILLER", "1", 1);
  EXPECT_EQ(redact_log_text("/srv/c/x"), "/srv/c/x");
  unsetenv("MIRVAL_TEST_FILLER");
  {
    ScopedEnv profile("USERPROFILE", "/srv/c");  // takes the removed entry's count
    EXPECT_EQ(redact_log_text("/srv/b/x /srv/c/x"), "/srv/b/x %USERPROFILE%/x");
  }
  EXPECT_EQ(redact_log_text("/srv/b/x /srv/c/x"), "%USERPROFILE%/x /srv/c/x");
  unsetenv("HOME");  // the putenv text leaves the environment before the test's scope restores HOME
  EXPECT_EQ(redact_log_text("/srv/b/x"), "/srv/b/x");
}

TEST(FilterLogMessage, KeepsOnlyKnownShapesUpTo512Bytes) {
  const std::string long_kind = "Application error; kind=" + std::string(512 - 24 - 9, 'a') + "; where=x";
  ASSERT_EQ(long_kind.size(), 512u);
  const std::pair<std::string, bool> cases[] = {
      {"Application server ready", true},
      {"Application server ready; code=-3", true},
      {"Application server ready; code=", false},
      {"Application server ready ", false},
      {"application server ready", false},
      {"Application server ready\nApplication panicked", false},
      {"", false},
      {"App started; version=0.3.6; Windows=6.1.0; CPU cores=8; RAM MB=16384; GPU present=yes", true},
      {"App started; version=unknown; Windows=unknown; CPU cores=0; RAM MB=0; GPU present=no", true},
      {"App started; version=0.3.6; Windows=6.1; CPU cores=8; RAM MB=1; GPU present=maybe", false},
      {"Local model server ready; time to ready ms=1200", true},
      {"Local model server failed; elapsed ms=5; reason=timeout; code=2", true},
      {"Local model server failed; elapsed ms=5; reason=other", false},
      {"Application error; kind=io_error; where=engine_call", true},
      {"Update available; version=1.2.3", true},
      {"Update installation complete", true},
      {"Legacy log cleanup failed", true},
      {long_kind, true},
      {long_kind + "a", false},
  };
  for (const auto& [text, kept] : cases)
    EXPECT_EQ(filter_log_message(text), kept ? text : std::string(kRedactedMessage)) << text;
}

TEST(FixedPatterns, VersionsAndLinesOfOtherLogs) {
  const std::pair<const FixedPattern*, std::pair<std::string, bool>> cases[] = {
      {&VERSION_PATTERN, {"0.3.6", true}},
      {&VERSION_PATTERN, {"10.0.1.2", true}},
      {&VERSION_PATTERN, {"10", false}},
      {&VERSION_PATTERN, {"1.2.3.4.5", false}},
      {&VERSION_PATTERN, {"1..2", false}},
      {&UPDATE_FAILURE_LINE_PATTERN, {"check failed (network error)", true}},
      {&UPDATE_FAILURE_LINE_PATTERN, {"settings failed (configuration error)", true}},
      {&UPDATE_FAILURE_LINE_PATTERN, {"check failed (other)", false}},
      {&test::LOG_LINE_PATTERN, {"2024-05-01T09:30:00Z INFO x", true}},
      {&test::LOG_LINE_PATTERN, {"2024-05-01T09:30:00.123456789Z ERROR ", true}},
      {&test::LOG_LINE_PATTERN, {"2024-05-01T09:30:00.1234567890Z INFO x", false}},
      {&test::LOG_LINE_PATTERN, {"2024-05-01T09:30:00.125Z DEBUG x", false}},
  };
  for (const auto& [pattern, c] : cases) EXPECT_EQ(pattern->matches(c.first), c.second) << c.first;
  auto groups = test::captures(test::LOG_LINE_PATTERN, "2024-05-01T09:30:00.125Z WARN a b");
  ASSERT_TRUE(groups);
  EXPECT_EQ(*groups, (std::vector<std::string_view>{"2024-05-01T09:30:00.125Z", "WARN", "a b"}));
}

// Long and hostile messages finish (the engine is linear) and come out as well-formed UTF-8.
TEST_F(RedactionTest, HostileInputOfMegabytes) {
  for (const auto& in : test::hostile_log_texts(2 * 1024 * 1024)) {
    const std::string out = redact_log_text(in);
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_EQ(out.find_first_of(std::string("\r\n\0", 3)), std::string::npos);
    EXPECT_EQ(filter_log_message(out), kRedactedMessage);
  }
}

}  // namespace
}  // namespace mirval
