// The allow-list of log messages: the quick check of a message's start in front of the full
// pattern must decide as the pattern alone does (the reference), and keeps a message unchanged.
#include "fuzz_support.hpp"
#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = mirval::fuzz::as_text(data, size);
  const std::string kept = mirval::filter_log_message(text);
  mirval::fuzz::check(kept == mirval::test::reference_filter_log_message(text), "the filter agrees with the reference",
                      text);
  mirval::fuzz::check(kept == text || kept == mirval::kRedactedMessage, "a message is kept whole or replaced", text);
  return 0;
}
