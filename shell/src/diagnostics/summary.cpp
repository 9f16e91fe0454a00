// "summary.txt": a few facts about the computer and the last error lines of the application log.
#include "diagnostics/archive_contents.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

constexpr std::size_t kMaxVersionBytes = 32;

// The length is tested first, so a text of 33 bytes becomes "unknown" without reaching the
// pattern.
std::string version_or_unknown(const std::string& version) {
  return version.size() <= kMaxVersionBytes && VERSION_PATTERN.matches(version) ? version : "unknown";
}

}  // namespace

std::string build_diagnostics_summary(const SystemFacts& facts, const std::deque<std::string>& errors) {
  std::vector<std::string> lines = {
      "App version: " + version_or_unknown(facts.app_version),
      "Windows version: " + version_or_unknown(facts.windows_version),
      "CPU cores: " + std::to_string(facts.cpu_cores),
      "RAM MB: " + std::to_string(facts.ram_mb),
      std::string("GPU present: ") + (facts.gpu_present ? "yes" : "no"),
      "Last 20 errors:",
  };
  if (errors.empty()) lines.emplace_back("No errors recorded.");
  // The heading's 20 is fixed text: errors are neither counted nor trimmed here, so the caller
  // must keep to that limit.
  lines.insert(lines.end(), errors.begin(), errors.end());
  std::string text;
  for (const auto& line : lines) {
    // Facts and errors alike pass through redaction, one line at a time, before the line break is
    // added. The last line ends with a break too.
    text += redact_log_text(line);
    text += '\n';
  }
  return text;
}

}  // namespace mirval
