// The conversation stream splitter: however the reply arrives in chunks, it gives the values of
// its lines as splitting the whole reply at its line feeds would. The first bytes choose the chunk
// sizes; the rest is the reply.
#include <vector>

#include "engine/converse_stream.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace mirval;
using nlohmann::json;

constexpr std::size_t kSizeBytes = 4;

std::vector<json> whole(std::string_view reply) {
  std::vector<json> values;
  while (true) {
    const auto lf = reply.find('\n');
    if (auto value = parse_stream_line(reply.substr(0, lf))) values.push_back(std::move(*value));
    if (lf == std::string_view::npos) return values;
    reply.remove_prefix(lf + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSizeBytes) return 0;
  const auto reply = fuzz::as_text(data + kSizeBytes, size - kSizeBytes);

  LineBuffer buffer;
  std::vector<json> chunked;
  for (std::size_t at = 0, turn = 0; at < reply.size(); ++turn) {
    const std::size_t length = std::min<std::size_t>(data[turn % kSizeBytes] + 1u, reply.size() - at);
    for (auto& value : decode_stream_chunk(buffer, reply.substr(at, length))) chunked.push_back(std::move(value));
    fuzz::check(buffer.bytes.find('\n') == std::string::npos, "no line feed is left in the buffer", reply);
    at += length;
  }
  if (auto last = finish_stream(buffer)) chunked.push_back(std::move(*last));
  fuzz::check(buffer.bytes.empty() && buffer.scanned == 0, "the finished buffer is empty", reply);

  fuzz::check(chunked == whole(reply), "chunks give the values of the whole reply's lines", reply);
  return 0;
}
