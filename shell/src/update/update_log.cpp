/*
 * Turns an update event into one time-stamped line and appends it to a log that keeps one older
 * generation. Update steps come in through write_update_log, which calls append_update_log and
 * turns its error into a warning in the shared state. Appending builds the line first, then takes
 * the folder hold and keeps it while it measures the file, rotates it if needed and writes. The
 * mappings at the end translate cache and updater failures into the events and categories that the
 * text tables word.
 */
#include "update/update_log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <mutex>

#include "base/files.hpp"
#include "base/semver.hpp"
#include "platform/folder_hold.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

constexpr std::int64_t kLastSupportedSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z
constexpr std::size_t kMaxLoggedVersionBytes = 128;

std::mutex& update_log_lock() {
  static std::mutex lock;
  return lock;
}

// Indexed by the enum's value, so the order must match UpdateErrorCategory. A category added there
// without a text here would read past the end.
constexpr std::string_view kCategoryTexts[] = {
    "network error", "HTTP status error", "invalid response",    "signature check error", "local storage error",
    "cancelled",     "timeout",           "configuration error", "unknown error",
};

// Indexed by UpdateLogCode in the same way. "update available " ends in a space because the
// version is appended to it directly.
constexpr std::string_view kEventTexts[] = {
    "check started",
    "check failed",
    "no update",
    "update available ",
    "download started",
    "download finished",
    "download failed",
    "hash ok",
    "hash failed",
    "signature ok",
    "signature failed",
    "install started",
    "install failed",
    "user postponed",
    "cached installer reused",
    "cached installer removed",
    "cache failed",
    "settings failed",
};

// Decides whether the category is printed. Other events ignore the one they are given, which lets
// a caller pass unknown_error merely to reach the version argument behind it.
bool carries_category(UpdateLogCode code) {
  switch (code) {
    case UpdateLogCode::check_failed:
    case UpdateLogCode::download_failed:
    case UpdateLogCode::install_failed:
    case UpdateLogCode::cache_failed:
    case UpdateLogCode::settings_failed:
      return true;
    default:
      return false;
  }
}

bool mentions_verification(std::string_view text) {
  std::string lower(text);
  // Lowers A to Z only, independent of the locale, so "1.0.0-Verification.1" is found as well.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower.find("verification") != std::string::npos;
}

// The size of "updates.log"; a missing file is 0, anything but a regular file an error.
IoResult<std::uintmax_t> current_size(const fs::path& path) {
  if (auto regular = ensure_regular_file_path(path); !regular) return regular.failure();
  struct stat st {};
  // lstat does not follow a symbolic link, so the size is that of the entry itself. A missing file
  // counts as empty, so the first line ever written is not an error.
  if (::lstat(path.c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.st_size);
  if (errno == ENOENT) return std::uintmax_t{0};
  return io_failure(errno);
}

// The older generation goes first, then the current file takes its name, after which "updates.log"
// is absent and the next append starts from nothing. Call it only with the folder hold taken.
IoResult<Unit> rotate(const fs::path& folder) {
  if (auto removed = remove_file_if_present(folder / "updates.log.1"); !removed) return removed;
  return replace_file(folder / "updates.log", folder / "updates.log.1");
}

}  // namespace

sys_seconds system_update_clock() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string_view update_error_category_text(UpdateErrorCategory category) {
  return kCategoryTexts[static_cast<std::size_t>(category)];
}

// The version comes from the manifest and is checked before it becomes part of a line. A line
// break, for example, is not allowed in SemVer, so such a text is replaced and cannot start a
// second log line.
std::string logged_version_text(std::string_view version) {
  const bool ascii = std::all_of(version.begin(), version.end(), [](char c) { return (c & 0x80) == 0; });
  if (version.empty() || version.size() > kMaxLoggedVersionBytes || !ascii || !is_semver_text(version) ||
      mentions_verification(version))
    return std::string(kInvalidVersionText);
  return std::string(version);
}

// For example, check_failed with timeout gives "check failed (timeout)", update_available with
// "2.1.0" gives "update available 2.1.0", and hash_ok gives "hash ok" whatever else the event
// holds.
std::string update_log_text(const UpdateLogEvent& event) {
  std::string text(kEventTexts[static_cast<std::size_t>(event.code)]);
  if (carries_category(event.code)) {
    text += " (";
    text += update_error_category_text(event.category);
    text += ')';
  } else if (event.code == UpdateLogCode::update_available) {
    text += logged_version_text(event.version);
  }
  return text;
}

IoResult<std::string> update_log_timestamp(sys_seconds when) {
  const std::int64_t seconds = when.time_since_epoch().count();
  // The range check keeps the year within four digits, so the stamp is always 20 characters and
  // fits the buffer.
  if (seconds < 0) return invalid_data("clock is before Unix epoch");
  if (seconds > kLastSupportedSecond) return invalid_data("clock is outside supported UTC range");
  // Splits the count into whole days and the rest of the day. 1,000,000,000 seconds are 11,574
  // days and 6,400 seconds, which gives 2001-09-09T01:46:40Z.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{when - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return std::string(buf);
}

IoResult<Unit> append_update_log(const fs::path& folder, const UpdateLogEvent& event, const UpdateClock& clock) {
  // Taken before the clock is read, so threads of this process write their lines in the order in
  // which they were stamped.
  std::lock_guard lock(update_log_lock());
  auto stamp = update_log_timestamp(clock());
  // An unusable clock ends the call before any folder or file is touched.
  if (!stamp) return stamp.failure();
  const std::string line = stamp.value() + " " + update_log_text(event) + "\n";
  if (auto created = create_folders(folder); !created) return created;
  // Shared with every copy of the program, so that two never rotate one generation away twice
  // nor write into each other's lines.
  auto hold = FolderHold::take(folder);
  if (!hold) return hold.failure();
  const fs::path path = folder / "updates.log";
  auto size = current_size(path);
  if (!size) return size.failure();
  // The room left in the integer type is tested first, so the sum below is computed only when it
  // cannot wrap. The limit itself is allowed: at 1,048,500 bytes a line of 76 still fits, and one
  // of 77 rotates. A missing file has size 0 and lines are far shorter than the limit, so rotation
  // is not tried without a file to rename.
  const std::uintmax_t room = std::numeric_limits<std::uintmax_t>::max() - size.value();
  if (line.size() > room || size.value() + line.size() > kUpdateLogLimit) {
    if (auto rotated = rotate(folder); !rotated) return rotated;
  }
  return append_log_line(path, line);
}

void write_update_log(const std::optional<fs::path>& folder, SharedState& state, const UpdateLogEvent& event,
                      const UpdateClock& clock) {
  // The folder is tested first because it is dereferenced right after. The error's own detail is
  // dropped, and the state receives just the fixed warning.
  if (!folder || !append_update_log(*folder, event, clock)) add_warning(state, kUpdateLogWarning);
}

// Hash and signature events are returned without a category because their lines do not print one.
// The three signature kinds share the return after the switch.
UpdateLogEvent cache_error_event(const CacheError& error) {
  switch (error.kind) {
    case CacheErrorKind::Io:
      return {UpdateLogCode::cache_failed, UpdateErrorCategory::local_storage_error};
    case CacheErrorKind::InvalidMetadata:
      return {UpdateLogCode::cache_failed, UpdateErrorCategory::invalid_response};
    case CacheErrorKind::HashMismatch:
      return {UpdateLogCode::hash_failed};
    case CacheErrorKind::SignatureInvalid:
    case CacheErrorKind::SignedVersionMismatch:
    case CacheErrorKind::SignedVersionMissing:
      break;
  }
  return {UpdateLogCode::signature_failed};
}

void log_cache_error(const std::optional<fs::path>& folder, SharedState& state, const CacheError& error) {
  write_update_log(folder, state, cache_error_event(error));
}

// Sorts failures by where they arose: an oversized download is a fault of the answer, not of local
// storage, and a timeout is kept apart from other HTTP failures. The download step relies on
// signature_check_error to write "signature failed" before "download failed", so moving a kind
// into or out of that group changes the lines logged.
UpdateErrorCategory classify_update_error(UpdaterFailureKind failure) {
  using K = UpdaterFailureKind;
  using C = UpdateErrorCategory;
  switch (failure) {
    case K::no_endpoint:
    case K::insecure_endpoint:
      return C::configuration_error;
    case K::io:
      return C::local_storage_error;
    case K::invalid_version:
    case K::invalid_manifest:
    case K::oversized_download:
    case K::no_release:
    case K::no_platform_entry:
      return C::invalid_response;
    case K::http_timeout:
      return C::timeout;
    case K::http_failure:
      return C::network_error;
    case K::http_status:
      return C::http_status_error;
    case K::signature_invalid:
    case K::signature_not_base64:
    case K::signature_not_utf8:
    case K::signed_version_mismatch:
    case K::signed_version_missing:
      return C::signature_check_error;
    case K::authentication:
      return C::cancelled;
    default:
      return C::unknown_error;
  }
}

}  // namespace mirval
