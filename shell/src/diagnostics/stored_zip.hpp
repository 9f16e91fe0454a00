#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.hpp"

namespace mirval {

// One file of the diagnostics archive: an ASCII name without folders, and its bytes.
struct ArchiveEntry {
  std::string name;
  std::string data;
};

inline constexpr std::string_view kLogTooLargeText = "Log is too large";
inline constexpr std::string_view kArchiveTooLargeText = "Archive is too large";

// The error kind of the writer's own limits (an entry or the archive past the 32-bit fields).
inline const std::error_code kInvalidDataKind = std::make_error_code(std::errc::value_too_large);

// Writes the entries, in order, as a ZIP archive of stored (uncompressed) files dated
// 1980-01-01 00:00. The archive is built in a private sibling file, flushed to disk and renamed
// over the target only when whole, so the target is either what it was before or the complete
// archive; a failure removes only the sibling. A directory or a link at the target is refused
// ("Log path is not a regular file") and left as it is.
IoResult<Unit> write_stored_zip(const std::filesystem::path& target, const std::vector<ArchiveEntry>& entries);

}  // namespace mirval
