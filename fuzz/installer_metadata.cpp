// "installer.json": a record read from the file writes out again, and that text reads back as the
// same record.
#include "fuzz_support.hpp"
#include "update/installer_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = mirval::fuzz::as_text(data, size);
  const auto record = mirval::decode_metadata(text);
  if (!record) return 0;
  const auto written = mirval::encode_metadata(*record);
  mirval::fuzz::check(written.has_value(), "a record read writes out again", text);
  mirval::fuzz::check(mirval::decode_metadata(*written) == record, "the written record reads back the same", *written);
  return 0;
}
