// A reply already in the compact form is passed on without building a value: take_compact_json must
// give exactly what reading and writing it again gives, or nothing.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"

namespace mirval {
namespace {

using namespace std::string_literals;

// Which road a text takes: passed on as it stands (white space dropped), read and written again,
// or refused as no JSON.
enum class Road { compact, reread, not_json };

TEST(CompactJsonText, GivesWhatReadingAndWritingGivesOrNothing) {
  const std::string deepest = std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']');
  const struct {
    std::string text;
    Road road;
  } cases[] = {
      {R"({"ok":true})", Road::compact},
      {R"({"a":{"b":[1,2,{"c":null}],"d":[]},"e":{},"f":false})", Road::compact},
      {R"({"":1,"Z":2,"a":3,"é":4})", Road::compact},
      {"[\"caf\xC3\xA9\",\"\xE2\x82\xAC\",\"\xF0\x9F\x98\x80\",\"\xF4\x8F\xBF\xBF\",\"\x7F\",\"a/b\"]", Road::compact},
      {R"("\"\\\b\f\n\r\t\u0000\u000b\u001f")", Road::compact},
      {"[123456789012345678,-123456789012345678,0,-1]", Road::compact},
      {" {\n\t\"a\" : [ 1 , \"x y\" ] ,\r\n \"b\":{ } } \n", Road::compact},
      {"true", Road::compact},
      {"null", Road::compact},
      {" \"text\" ", Road::compact},
      {"-42", Road::compact},
      {deepest, Road::compact},
      // Whether the top-level object has a member named "error" is told on both roads alike.
      {R"({"error":{"code":"bad"},"ok":false})", Road::compact},
      {R"({"a":{"error":1},"b":[{"error":2}]})", Road::compact},
      {R"([{"error":1}])", Road::compact},
      // JSON that the writer would not write as it stands.
      {R"("a\/b")", Road::reread},
      {R"("\u00e9")", Road::reread},
      {R"("\u001F")", Road::reread},
      {R"("\u0041")", Road::reread},
      {R"("\u0008\u000a")", Road::reread},
      {R"("\ud83d\ude00")", Road::reread},
      {R"({"a\"b":1})", Road::reread},
      {R"({"b":1,"a":2})", Road::reread},
      {R"({"a":1,"a":2})", Road::reread},
      {R"({"":1,"":2})", Road::reread},
      {"1.5", Road::reread},
      {"[1e3,1E3]", Road::reread},
      {"-0", Road::reread},
      {"1234567890123456789", Road::reread},
      {"18446744073709551616", Road::reread},
      {"\xEF\xBB\xBF{\"ok\":true}", Road::reread},
      // No JSON.
      {"", Road::not_json},
      {" \n", Road::not_json},
      {R"({"ok":tru)", Road::not_json},
      {R"({"ok":true)", Road::not_json},
      {"[1,2", Road::not_json},
      {"[1,2,]", Road::not_json},
      {R"({"a":1,})", Road::not_json},
      {R"({"ok":true}x)", Road::not_json},
      {R"({"ok":true}{})", Road::not_json},
      {"1 2", Road::not_json},
      {"[1 2]", Road::not_json},
      {R"({"a" 1})", Road::not_json},
      {R"({"a":})", Road::not_json},
      {"{,}", Road::not_json},
      {"{'a':1}", Road::not_json},
      {"NaN", Road::not_json},
      {"-", Road::not_json},
      {"01", Road::not_json},
      {"+1", Road::not_json},
      {R"("open)", Road::not_json},
      {"\"\xC0\xAF\"", Road::not_json},
      {"\"\xED\xA0\x80\"", Road::not_json},
      {"\"\xF4\x90\x80\x80\"", Road::not_json},
      {"\"\xE2\x82\"", Road::not_json},
      {"\"\x80\"", Road::not_json},
      {"\"a\x01\"", Road::not_json},
      {"\"a\tb\"", Road::not_json},
      {"{\"ok\":true}\0"s, Road::not_json},
      {"\"a\0b\""s, Road::not_json},
      {"[" + deepest + "]", Road::not_json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto value = parse_json_text(c.text);
    std::string text = c.text;
    const auto compact = take_compact_json(text);
    EXPECT_EQ(value.has_value(), c.road != Road::not_json);
    EXPECT_EQ(compact.has_value(), c.road == Road::compact);
    if (!compact) {
      EXPECT_EQ(text, c.text) << "the text is left as it was";
      continue;
    }
    ASSERT_TRUE(value);
    EXPECT_EQ(compact->json.text, compact_json(*value));
    EXPECT_EQ(compact->has_error_member, value->is_object() && value->contains("error"));
  }
}

}  // namespace
}  // namespace mirval
