// One log line as it leaves in the diagnostics archive: whatever the log held, the exported line
// is one line of UTF-8 that redaction leaves alone, and exporting it again changes nothing.
#include "base/utf8.hpp"
#include "diagnostics/archive_contents.hpp"
#include "fuzz_support.hpp"
#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mirval::fuzz::use_fuzz_profile_folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = mirval::fuzz::as_text(data, size);
  const std::string exported = mirval::export_log_line(line);
  using mirval::fuzz::check;
  check(mirval::is_valid_utf8(exported), "the exported line is UTF-8", exported);
  check(exported.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos, "the exported line is one line",
        exported);
  check(mirval::redact_log_text(exported) == exported, "redaction leaves an exported line alone", exported);
  check(mirval::export_log_line(exported) == exported, "an exported line exports as itself", exported);
  // The entry form read by hand agrees with its pattern on every text redaction can give.
  const std::string redacted = mirval::redact_log_text(line);
  const auto split = mirval::split_log_entry(redacted);
  const auto groups = mirval::test::captures(mirval::test::LOG_LINE_PATTERN, redacted);
  check(split.has_value() == groups.has_value(), "the entry form agrees with its pattern", redacted);
  if (split && groups)
    check(split->stamp == (*groups)[0] && split->level == (*groups)[1] && split->message == (*groups)[2],
          "the entry's parts agree with the pattern's groups", redacted);
  return 0;
}
