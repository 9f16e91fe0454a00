#include "update/release_notes.hpp"

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "log/app_log.hpp"
#include "platform/folder_hold.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxSeenVersionBytes = 64 * 1024;

}  // namespace

Result<std::string> release_info(const std::optional<fs::path>& roaming, std::string_view version,
                                 std::string_view notes, SharedState& state) {
  if (!roaming) return fail(std::string(kUnknownPathText));
  auto seen = read_file_if_present(*roaming / kSeenVersionFile, kMaxSeenVersionBytes);
  if (!seen || (seen.value() && !is_valid_utf8(*seen.value()))) return fail(std::string(kSeenVersionReadFailedText));
  const bool absent = !seen.value();
  const bool being_exists = state.with([](EngineState& s) { return s.being_exists; });
  const std::string_view trimmed = absent ? std::string_view() : trim_unicode_space(*seen.value());
  const bool updated = trimmed.empty() ? being_exists : trimmed != version;
  nlohmann::json info;
  info["notes"] = std::string(notes);
  info["updated"] = updated;
  info["version"] = std::string(version);
  return compact_json(info);
}

Result<Unit> release_seen(const std::optional<fs::path>& roaming, std::string_view version) {
  if (!roaming) return fail(std::string(kUnknownPathText));
  if (auto created = create_folders(*roaming); !created) return fail(created.error().message);
  // Two copies of the program may mark the version at once: each replaces the file whole, one
  // after the other.
  auto hold = FolderHold::take(*roaming);
  if (!hold) return fail(std::string(kSeenVersionSaveFailedText));
  // A link or anything but a file at the name is refused, as a write in place refused it.
  const fs::path file = *roaming / kSeenVersionFile;
  if (!ensure_regular_file_path(file)) return fail(std::string(kSeenVersionSaveFailedText));
  if (!replace_file_whole(file, *roaming / kSeenVersionTempFile, version, false))
    return fail(std::string(kSeenVersionSaveFailedText));
  return Unit{};
}

}  // namespace mirval
