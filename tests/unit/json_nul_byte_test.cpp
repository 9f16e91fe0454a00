// The JSON reader stops at a NUL byte; every reader of outside JSON must refuse such a text rather
// than take the value before it and drop the rest.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.hpp"
#include "engine/converse_stream.hpp"
#include "engine/output_lines.hpp"
#include "update/installer_cache.hpp"
#include "update/update_manifest.hpp"

namespace mirval {
namespace {

using namespace std::string_literals;

TEST(JsonNulByte, EveryReaderRefusesTextWithANulByte) {
  const std::string manifest = R"({"version":"9.0.0","url":"https://u/i","signature":"s"})";
  const std::string record =
      R"({"artifact":{"version":"1.4.0","target":"linux-x86_64","url":"https://u/i","signature":"s"},"sha256":"ab"})";
  const std::string handshake = R"({"port":49213,"token":"t"})";
  for (const std::string& tail : {"\0"s, "\0{\"ignored\":1}"s, "\0\n"s}) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_FALSE(parse_json_text("[1,2]" + tail));
    EXPECT_FALSE(parse_keyed_json("{\"a\":1}" + tail));
    EXPECT_FALSE(read_handshake(handshake + tail));
    EXPECT_FALSE(decode_metadata(record + tail));
    EXPECT_TRUE(std::holds_alternative<UpdaterFailure>(read_update_manifest(manifest + tail, "0.3.6")));
    // A streamed line that is not JSON is kept as raw text.
    const auto line = parse_stream_line("{\"t\":\"end\"}" + tail);
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["t"], "raw");
  }
  // The same texts without the NUL byte read.
  EXPECT_TRUE(parse_json_text("[1,2]"));
  EXPECT_TRUE(parse_keyed_json("{\"a\":1}"));
  EXPECT_TRUE(read_handshake(handshake));
  EXPECT_TRUE(decode_metadata(record));
  EXPECT_TRUE(std::holds_alternative<ManifestRelease>(read_update_manifest(manifest, "0.3.6")));
  // Inside a string a NUL is written as an escape, which reads.
  EXPECT_EQ(parse_json_text(R"("a\u0000b")"), nlohmann::json("a\0b"s));
}

}  // namespace
}  // namespace mirval
