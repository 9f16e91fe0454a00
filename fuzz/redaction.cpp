// Redaction: the program's fast steps against the plain reference run of the same patterns. They
// must give the same bytes for every input, and the result is one line of UTF-8.
#include "log/redaction.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "support/reference_redaction.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirval::fuzz::use_fuzz_profile_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = mirval::fuzz::as_text(data, size);
  const std::string fast = mirval::redact_log_text(text);
  const std::string plain = mirval::test::reference_redact_log_text(text);
  mirval::fuzz::check(fast == plain, "the fast redaction agrees with the reference", fast + "\n  reference: " + plain);
  mirval::fuzz::check(mirval::is_valid_utf8(fast), "the result is UTF-8", fast);
  mirval::fuzz::check(fast.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos,
                      "the result is one line without NUL", fast);
  return 0;
}
