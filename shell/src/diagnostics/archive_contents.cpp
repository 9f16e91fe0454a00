// Which files go into the diagnostics archive and how they are read: the log's tails, read under
// the log's lock and rewritten line by line after it; then the archive is written.
#include "diagnostics/archive_contents.hpp"

#include <array>
#include <mutex>

#include "base/utf8.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kSources = {"app.log.2", "app.log.1", "app.log", "updates.log"};

// An exported line whose second word (split at Unicode white space) is the level ERROR.
constinit const FixedPattern kErrorLinePattern{R"re(^{s}*[^{s}]+{s}+ERROR(?:{s}|$))re"};

Failure<IoError> invalid_input(std::string_view message) {
  return {IoError{std::make_error_code(std::errc::invalid_argument), std::string(message)}};
}

// The tail of a log file; "updates.log" falls back to the "logs" subfolder only when that is a
// real folder, never through a link.
IoResult<std::optional<std::string>> read_source(const fs::path& folder, std::string_view name) {
  auto tail = read_log_tail(folder / name);
  if (!tail || tail.value() || name != "updates.log") return tail;
  auto logs = is_real_dir(folder / "logs");
  if (!logs) return logs.failure();
  if (logs.value()) return read_log_tail(folder / "logs" / name);
  return std::optional<std::string>();
}

// Calls f for each line: split at LF, one CR before it dropped; a last piece without LF is a line
// (a CR at its end stays), a final LF starts no empty line.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    if (lf == std::string_view::npos) {
      f(text);
      return;
    }
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    f(line);
    text.remove_prefix(lf + 1);
  }
}

ArchiveEntry export_source(std::string_view name, std::string_view bytes, std::deque<std::string>& errors) {
  ArchiveEntry entry{std::string(name), {}};
  entry.data.reserve(bytes.size());
  const bool application_log = name.size() >= 7 && name.starts_with("app.log");
  for_each_line(to_valid_utf8(bytes), [&](std::string_view line) {
    std::string exported = export_log_line(line);
    entry.data += exported;
    entry.data += '\n';
    if (application_log && kErrorLinePattern.matches(exported)) {
      if (errors.size() == kSummaryErrorLines) errors.pop_front();
      errors.push_back(std::move(exported));
    }
  });
  return entry;
}

// The tails that exist, in archive order. Only the reading holds the log's lock: it keeps the
// three application logs one consistent set, and appends wait no longer than that.
IoResult<std::vector<std::pair<std::string_view, std::string>>> read_sources(const AppLog& log) {
  std::lock_guard lock(log.lock());
  std::vector<std::pair<std::string_view, std::string>> tails;
  for (std::string_view name : kSources) {
    auto bytes = read_source(log.folder(), name);
    if (!bytes) return bytes.failure();
    if (bytes.value()) tails.emplace_back(name, std::move(*bytes.value()));
  }
  return tails;
}

}  // namespace

bool has_zip_extension(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension.size() == 3 && (extension[0] | 0x20) == 'z' && (extension[1] | 0x20) == 'i' &&
         (extension[2] | 0x20) == 'p';
}

IoResult<std::vector<ArchiveEntry>> collect_diagnostics_entries(const AppLog& log, const SystemFacts& facts) {
  auto tails = read_sources(log);
  if (!tails) return tails.failure();
  std::vector<ArchiveEntry> entries;
  std::deque<std::string> errors;
  for (const auto& [name, bytes] : tails.value()) entries.push_back(export_source(name, bytes, errors));
  entries.push_back({"summary.txt", build_diagnostics_summary(facts, errors)});
  return entries;
}

IoResult<Unit> export_diagnostics_zip(const AppLog& log, const fs::path& target, const SystemFacts& facts) {
  if (!has_zip_extension(target)) return invalid_input(kChooseZipFileText);
  auto entries = collect_diagnostics_entries(log, facts);
  if (!entries) return entries.failure();
  return write_stored_zip(target, entries.value());
}

}  // namespace mirval
