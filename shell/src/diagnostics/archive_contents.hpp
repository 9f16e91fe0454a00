#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/stored_zip.hpp"
#include "log/app_log.hpp"
#include "platform/system_facts.hpp"

namespace mirval {

inline constexpr std::string_view kChooseZipFileText = "Choose a .zip file";
inline constexpr std::size_t kSummaryErrorLines = 20;

// A line of the log's entry form (the tests hold it as a pattern too), read without a regular expression, since
// every line of an export is tried: the stamp, the level and the rest of the line as the message.
// The line is well-formed UTF-8 without line breaks, as redaction leaves it.
struct LogEntryParts {
  std::string_view stamp, level, message;
};
std::optional<LogEntryParts> split_log_entry(std::string_view line);

// One log line as it may leave the computer: redacted, then kept only in a known shape (a log
// entry with its message filtered, an update-log event or failure, an update-log version reduced
// to its core, an allowed bare message), else "[redacted message]".
std::string export_log_line(std::string_view line);

// The text of "summary.txt": the facts, then the last error lines (oldest first).
std::string build_diagnostics_summary(const SystemFacts& facts, const std::deque<std::string>& errors);

// Whether the last path element has the extension "zip" in any letter case.
bool has_zip_extension(const std::filesystem::path& target);

// The archive's entries: the tails of "app.log.2", "app.log.1", "app.log" and "updates.log" (or
// "logs/updates.log" when only that exists) that could be read, rewritten line by line, then
// "summary.txt". Holds the log's lock while reading, so the three application logs are one set.
IoResult<std::vector<ArchiveEntry>> collect_diagnostics_entries(const AppLog& log, const SystemFacts& facts);

// The whole export: the extension check (invalid input "Choose a .zip file", before anything is
// read), the entries, then the archive, written after the log's lock is let go.
IoResult<Unit> export_diagnostics_zip(const AppLog& log, const std::filesystem::path& target, const SystemFacts& facts);

}  // namespace mirval
