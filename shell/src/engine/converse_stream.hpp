#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval {

// The bytes of a streamed reply not yet ended by a line feed. `scanned` remembers how far the
// search for a line feed got, so one very long line costs linear time however it is chunked.
struct LineBuffer {
  std::string bytes;
  std::size_t scanned = 0;
};

// Appends the chunk and gives the values of every line it completes, in order. Lines are split on
// LF bytes before decoding, so a character split over two chunks is whole again.
std::vector<nlohmann::json> decode_stream_chunk(LineBuffer& buffer, std::string_view chunk);

// One line as lossy UTF-8 without white space at either end: nothing when that leaves it empty,
// its JSON value when it is one, else {"t":"raw","text":<the trimmed line>}.
std::optional<nlohmann::json> parse_stream_line(std::string_view line);

// Empties the buffer and gives the value of the unfinished last line, if any.
std::optional<nlohmann::json> finish_stream(LineBuffer& buffer);

}  // namespace mirval
