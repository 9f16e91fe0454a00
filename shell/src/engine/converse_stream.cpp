/*
 * Turns the bytes of a streamed reply into JSON values, line by line. Chunks go through
 * decode_stream_chunk in arrival order with one LineBuffer; finish_stream comes last, for a line
 * that no line feed ended.
 */
#include "engine/converse_stream.hpp"

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace mirval {

std::vector<nlohmann::json> decode_stream_chunk(LineBuffer& buffer, std::string_view chunk) {
  std::vector<nlohmann::json> values;
  buffer.bytes.append(chunk);
  std::size_t start = 0;
  for (std::size_t lf; (lf = buffer.bytes.find('\n', buffer.scanned)) != std::string::npos;) {
    if (auto value = parse_stream_line(std::string_view(buffer.bytes).substr(start, lf - start)))
      values.push_back(std::move(*value));
    start = lf + 1;
    buffer.scanned = start;
  }
  // The tail kept here holds no line feed, so the next search may start at its end: after
  // `{}\n{"a"` four bytes stay and scanned is 4.
  buffer.bytes.erase(0, start);
  buffer.scanned = buffer.bytes.size();
  return values;
}

std::optional<nlohmann::json> parse_stream_line(std::string_view line) {
  const std::string text = to_valid_utf8(line);
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto value = parse_json_text(trimmed)) return value;
  nlohmann::json raw = nlohmann::json::object();
  raw["t"] = "raw";
  raw["text"] = trimmed;
  return raw;
}

std::optional<nlohmann::json> finish_stream(LineBuffer& buffer) {
  const std::string rest = std::move(buffer.bytes);
  buffer = {};
  return parse_stream_line(rest);
}

}  // namespace mirval
