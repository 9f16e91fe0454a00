// A long answer of words in the real window, streamed by the stand-in engine as a model streams
// it (tokens that end inside words): the page draws it in parts, and every part begins where
// WebKit begins a line, after a blank, so no word is split between two parts; the answer looks
// as one block would and copies as the text it is. Photographed into
// build/test-output/long-answer.png.
#include <gtest/gtest.h>

#include "e2e/program_harness.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// Words of one to eleven letters, each told apart by its number: about 12 000 characters.
std::string long_answer() {
  std::string answer;
  for (int i = 0; answer.size() < 12000; ++i)
    answer += std::string(1 + i * 7 % 11, "abcdefghij"[i % 10]) + std::to_string(i) + " ";
  answer.pop_back();
  return answer;
}

// Every part of the answer but the last, with the first character of the one after it; and
// whether the answer as one block would be as high.
constexpr const char* kParts = R"JS(
  const body = document.querySelector('.msg.being .answer');
  if (!body || !document.querySelector('.msg.being .via')) return 'not done';
  const parts = [...body.children].map((part) => part.textContent);
  const alike = body.cloneNode(false);
  alike.textContent = body.textContent;
  body.after(alike);
  const same = alike.getBoundingClientRect().height === body.getBoundingClientRect().height;
  alike.remove();
  return JSON.stringify({ text: body.textContent, same,
                          ends: parts.slice(0, -1).map((p, i) => p.slice(-12) + '|' + parts[i + 1].slice(0, 12)) });)JS";

TEST(LongAnswer, ItsPartsBeginWhereWebKitBeginsALineAndNoWordIsSplit) {
  struct Case {
    const char* name;
    std::string answer;
    bool words;  // every line ends after a blank
  };
  const Case cases[] = {
      {"words", long_answer(), true},
      {"letters with no blank, broken where the line is full", std::string(9000, 'x') + "yz", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ProgramWindow app;
    ASSERT_TRUE(app.openbox.managing());
    json lines = json::array();
    for (std::size_t at = 0; at < c.answer.size(); at += 53)
      lines.push_back({{"t", "token"}, {"text", c.answer.substr(at, 53)}});
    lines.push_back({{"t", "done"}, {"brain", "local"}});
    ASSERT_TRUE(app.start({{"being", {{"born", true}, {"name", "Ada"}, {"nature", "calm"}}},
                           {"converse", {{"lines", lines}, {"chunk_delay_ms", 5}}}},
                          {test::program_under_test_path().string()}))
        << "the window did not appear";
    ASSERT_TRUE(app.type_in("#text", "Tell me a long story"));
    ASSERT_TRUE(test::press_in(app.window, {"Return"}));

    json drawn;
    ASSERT_TRUE(eventually(
        [&] {
          const auto seen = app.in_page(kParts);
          drawn = json::parse(seen.value_or(""), nullptr, false);
          return drawn.is_object();
        },
        60s))
        << "the answer did not end";
    if (c.words) test::save_screen("long-answer");
    EXPECT_EQ(drawn["text"], c.answer);
    ASSERT_GT(drawn["ends"].size(), 2u) << drawn["ends"];
    // Letters with no blank are broken where the line is full: only words have a blank to begin after.
    if (c.words) {
      for (const auto& end : drawn["ends"]) {
        const std::string seam = end;
        const auto bar = seam.find('|');
        EXPECT_TRUE(bar > 0 && seam[bar - 1] == ' ' && seam[bar + 1] != ' ')
            << "a word split between two parts: " << seam;
      }
    }
    EXPECT_EQ(drawn["same"], true) << "the parts are laid out unlike the one block: " << drawn["ends"];
    // What the person copies is the answer as it came, with no break added between parts.
    EXPECT_NE(app.page().find(c.answer), std::string::npos);
  }
}

}  // namespace
}  // namespace mirval
