/*
 * Checks the percent-encoder first and then the mailto link that carries encoded text. The
 * expected subject and fixed body parts are spelled out as literals, so a change in the template's
 * wording or line breaks shows up here. The later tests cut the body out of the link and vary one
 * input: the brain text, then the answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/app_commands.hpp"

namespace mirval {
namespace {

const std::string kSubjectEncoded = "MIRVAL%20%E2%80%93%20report%20answer";
const std::string kTail =
    "%0A%0AWhat%20is%20wrong%20with%20this%20answer%3A%0A%0A%0A"
    "%28Nothing%20is%20sent%20automatically.%20You%20choose%20what%20to%20send.%29";

// Works on bytes, not characters: the three UTF-8 bytes of a dash give three escapes. The row with
// a zero byte passes its length, since the literal alone would end there.
TEST(PercentEncode, KeepsOnlyUnreservedBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {" ", "%20"},
      {"\n", "%0A"},
      {"a+b&c=d?e#f/g", "a%2Bb%26c%3Dd%3Fe%23f%2Fg"},
      {"!*'()%", "%21%2A%27%28%29%25"},
      {"\xE2\x80\x93", "%E2%80%93"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

TEST(ReportMailLink, FillsTheTemplate) {
  EXPECT_EQ(report_mail_link("help@example.org", "0.3.6", "local", "Hi & bye"),
            "mailto:help@example.org?subject=" + kSubjectEncoded +
                "&body=MIRVAL%20version%3A%200.3.6%0AAnswered%20via%3A%20local%0A%0AAnswer%20%28excerpt%29%3A%0A"
                "Hi%20%26%20bye" +
                kTail);
}

// Needs a link that holds the separator; an ampersand inside the answer is encoded, so it cannot
// be taken for one.
std::string body_of(const std::string& link) { return link.substr(link.find("&body=") + 6); }

TEST(ReportMailLink, BrainText) {
  const struct {
    std::string brain, encoded;
  } cases[] = {
      {"", "unknown"},
      {" \t\xC2\xA0", "unknown"},
      {"  cloud  ", "cloud"},
      {"a\nb", "a%0Ab"},
  };
  // Outer whitespace is trimmed, the no-break space (C2 A0) included, and an empty rest reads as
  // unknown; an inner line break stays.
  for (const auto& c : cases) {
    const std::string body = body_of(report_mail_link("s@x", "1", c.brain, "x"));
    EXPECT_NE(body.find("Answered%20via%3A%20" + c.encoded + "%0A%0A"), std::string::npos) << c.brain;
  }
}

TEST(ReportMailLink, ExcerptCountsCharacters) {
  std::string e_acute;
  // Two bytes per character: 300 of them take 600 bytes, so a limit counted in bytes would cut
  // this text at half its length.
  for (int i = 0; i < 300; ++i) e_acute += "\xC3\xA9";
  const struct {
    std::string answer, excerpt;
  } cases[] = {
      {std::string(1000, 'a'), std::string(300, 'a')},
      {e_acute + "z", e_acute},
      {e_acute, e_acute},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_of(report_mail_link("s@x", "1", "b", c.answer)),
              "MIRVAL%20version%3A%201%0AAnswered%20via%3A%20b%0A%0AAnswer%20%28excerpt%29%3A%0A" +
                  percent_encode(c.excerpt) + kTail);
  }
}

}  // namespace
}  // namespace mirval
