/*
 * Finds assets by a linear scan of the generated table and unpacks the match with Brotli's
 * streaming decoder, caching nothing. A nullopt from get means either an unknown path or data that
 * failed to decode.
 */
#include "package/embedded_assets.hpp"

#include <brotli/decode.h>

#include <memory>

namespace mirval {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  const std::uint8_t* next_in = compressed.data();
  std::size_t available_in = compressed.size();
  char buffer[16384];
  for (;;) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t available_out = sizeof buffer;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_out now holds the unused room: with 384 left of 16384, 16000 bytes are appended.
    // The next round can then overwrite the buffer.
    out.append(buffer, sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // All input was handed over before the loop, so a request for more means a truncated stream
    // and fails just as corrupt data does.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
  }
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  for (const auto& entry : generated_->entries)
    if (entry.path == path) return brotli_decompress(entry.compressed);
  return std::nullopt;
}

std::vector<std::string> EmbeddedAssets::hashes(std::string_view path) const {
  std::vector<std::string> out;
  for (const auto& page : generated_->page_hashes)
    if (page.path == path) out.assign(page.hashes.begin(), page.hashes.end());
  out.insert(out.end(), generated_->global_hashes.begin(), generated_->global_hashes.end());
  return out;
}

std::string_view release_notes_text() { return generated_assets().release_notes; }

}  // namespace mirval
