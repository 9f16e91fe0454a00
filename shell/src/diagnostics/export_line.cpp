// What one log line becomes in the archive. Every line is redacted first; then only shapes the
// program itself writes survive, so whatever else a log holds leaves as "[redacted message]".
#include <algorithm>
#include <array>

#include "base/semver.hpp"
#include "diagnostics/archive_contents.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

constexpr std::size_t kMaxUpdateTextBytes = 256;
constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::string_view kUpdateAvailable = "update available ";

constexpr std::array<std::string_view, 13> kUpdateEvents = {
    "check started",
    "no update",
    "download started",
    "download finished",
    "hash ok",
    "hash failed",
    "signature ok",
    "signature failed",
    "install started",
    "user postponed",
    "cached installer reused",
    "cached installer removed",
    "update available [invalid version]",
};

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// An RFC 3339 date and time in UTC: YYYY-MM-DDTHH:MM:SS, optionally "." and 1 to 9 digits, "Z".
// The calendar is checked (no 30 February); second 60 is the leap second RFC 3339 allows.
bool is_utc_timestamp(std::string_view t) {
  if (t.size() < 20 || t.back() != 'Z') return false;
  const auto at = [&](std::size_t pos, std::size_t len) { return t.substr(pos, len); };
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}})
    if (!digits(at(static_cast<std::size_t>(pos), static_cast<std::size_t>(len)))) return false;
  const std::string_view fraction = t.substr(19, t.size() - 20);
  if (!fraction.empty() && (fraction[0] != '.' || fraction.size() > 10 || !digits(fraction.substr(1)))) return false;
  const int year = number(at(0, 4)), month = number(at(5, 2)), day = number(at(8, 2));
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  return number(at(11, 2)) <= 23 && number(at(14, 2)) <= 59 && number(at(17, 2)) <= 60;
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The update log's own lines: a UTC time stamp, a blank, then an event, a failure or a version.
std::optional<std::string> export_update_line(std::string_view r) {
  const auto blank = r.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view stamp = r.substr(0, blank);
  const std::string_view text = r.substr(blank + 1);
  if (!is_utc_timestamp(stamp) || text.size() > kMaxUpdateTextBytes) return std::nullopt;
  if (std::find(kUpdateEvents.begin(), kUpdateEvents.end(), text) != kUpdateEvents.end() ||
      UPDATE_FAILURE_LINE_PATTERN.matches(text))
    return std::string(r);
  if (!text.starts_with(kUpdateAvailable)) return std::nullopt;
  const std::string_view version = text.substr(kUpdateAvailable.size());
  if (version.empty() || version.size() > kMaxVersionBytes || !all_ascii(version) || !is_semver_text(version))
    return std::nullopt;
  // Only MAJOR.MINOR.PATCH leaves: a pre-release or build label may name anything. Cut as text,
  // so core numbers of any length come through as written.
  return std::string(stamp) + " update available " + std::string(version.substr(0, version.find_first_of("-+")));
}

// Enough of a line for a stamp, a level and a message one byte over the limit.
constexpr std::size_t kEntryWindow = 64 + kMaxLogMessageBytes;

// A log entry: stamp, level and the message filtered. The entry shape decides on the stamp and
// level alone (its message part takes any text without a line break), so it is read on a bounded
// head of the line: a message cut there is too long to keep whatever its full length.
std::optional<std::string> export_entry(std::string_view r) {
  std::size_t cut = std::min(r.size(), kEntryWindow);
  while (cut < r.size() && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  const auto entry = split_log_entry(r.substr(0, cut));
  if (!entry) return std::nullopt;
  std::string out(entry->stamp);
  out += ' ';
  out += entry->level;
  out += ' ';
  out += cut < r.size() ? std::string(kRedactedMessage) : filter_log_message(entry->message);
  return out;
}

}  // namespace

std::optional<LogEntryParts> split_log_entry(std::string_view line) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (line.size() < kShape.size() + 1) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i)
    if (kShape[i] == 'd' ? line[i] < '0' || line[i] > '9' : line[i] != kShape[i]) return std::nullopt;
  std::size_t end = kShape.size();
  if (line[end] == '.') {
    const std::size_t first = end + 1;
    std::size_t last = first;
    while (last < line.size() && last - first < 10 && line[last] >= '0' && line[last] <= '9') ++last;
    if (last == first || last - first > 9) return std::nullopt;
    end = last;
  }
  if (end >= line.size() || line[end] != 'Z') return std::nullopt;
  const std::string_view stamp = line.substr(0, end + 1);
  std::string_view rest = line.substr(end + 1);
  for (std::string_view level : {"INFO", "WARN", "ERROR"}) {
    if (rest.size() > level.size() + 1 && rest[0] == ' ' && rest.substr(1, level.size()) == level &&
        rest[level.size() + 1] == ' ')
      return LogEntryParts{stamp, rest.substr(1, level.size()), rest.substr(level.size() + 2)};
  }
  return std::nullopt;
}

std::string export_log_line(std::string_view line) {
  const std::string r = redact_log_text(line);
  if (auto entry = export_entry(r)) return std::move(*entry);
  if (auto update = export_update_line(r)) return std::move(*update);
  return filter_log_message(r);
}

}  // namespace mirval
