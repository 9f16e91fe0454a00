#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/converse_stream.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// Feeds the chunks in order and collects every value, the unfinished last line included.
std::vector<json> decode_all(const std::vector<std::string>& chunks) {
  LineBuffer buffer;
  std::vector<json> out;
  for (const auto& chunk : chunks)
    for (auto& value : decode_stream_chunk(buffer, chunk)) out.push_back(std::move(value));
  if (auto last = finish_stream(buffer)) out.push_back(std::move(*last));
  return out;
}

json raw(const std::string& text) { return {{"t", "raw"}, {"text", text}}; }

TEST(ConverseStream, LinesAndTheirValues) {
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<json> values;
  } cases[] = {
      {"blank lines take no number",
       {"{\"t\":\"token\"}\n\n   \n\t\xC2\xA0\xE3\x80\x80\ndone"},
       {{{"t", "token"}}, raw("done")}},
      {"crlf and leading blanks", {"  {\"a\":1}\r\n2\r\n"}, {{{"a", 1}}, 2}},
      {"two objects on a line", {"{\"a\":1} {\"b\":2}\n"}, {raw("{\"a\":1} {\"b\":2}")}},
      {"strings, numbers, literals",
       {"\"hi\"\n-3\n1.5\nnull\n[true]\n"},
       {"hi", -3, 1.5, nullptr, json::array({true})}},
      {"a character split over chunks", {"{\"text\":\"\xE2\x82", "\xAC\"}\n"}, {{{"text", "\xE2\x82\xAC"}}}},
      {"a line split over many chunks", {"{\"te", "xt\":", "\"x\"", "}", "\n"}, {{{"text", "x"}}}},
      {"invalid bytes",
       {"a\xFF"
        "b\n\"\xC3\"\n"},
       {raw("a\xEF\xBF\xBD"
            "b"),
        "\xEF\xBF\xBD"}},
      {"empty body", {}, {}},
      {"only line feeds", {"\n\n", "\n"}, {}},
      {"cut-off JSON", {"{\"t\":\"tok"}, {raw("{\"t\":\"tok")}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_all(c.chunks), c.values) << c.name;
}

TEST(ConverseStream, DeepNestingIsNotJson) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(decode_all({deep + "\n"}), std::vector<json>{raw(deep)});
}

TEST(ConverseStream, LongLineInSmallChunks) {
  const std::string text(10 * 1024 * 1024, 'x');
  const std::string line = "{\"text\":\"" + text + "\"}\n";
  LineBuffer buffer;
  std::vector<json> values;
  for (std::size_t at = 0; at < line.size(); at += 16384)
    for (auto& v : decode_stream_chunk(buffer, std::string_view(line).substr(at, 16384))) values.push_back(v);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["text"].get<std::string>().size(), text.size());
  EXPECT_TRUE(buffer.bytes.empty());
}

}  // namespace
}  // namespace mirval
