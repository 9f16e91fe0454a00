#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "log/app_log.hpp"

namespace mirval {

// A member the shell does not own, kept as it stood in the file: rewriting it from a parsed form
// would change numbers beyond a double's range or precision.
struct ExtraMember {
  std::string name_text;   // the name as written, quotes and escapes included
  std::string value_text;  // the value as written
  bool operator==(const ExtraMember&) const = default;
};

// The shell's own preferences, "app-settings.json" in the update storage folder.
struct Settings {
  bool check_for_updates_automatically = true;
  std::map<std::string, ExtraMember> extra;  // every other top-level member, by byte order of its decoded name
};

inline constexpr std::string_view kSettingsFileName = "app-settings.json";
inline constexpr std::string_view kSettingsTempFileName = "app-settings.json.tmp";
inline constexpr std::string_view kStorageUnavailableText = "Update storage is unavailable.";
inline constexpr std::string_view kSettingsReadFailedText = "Update settings could not be read.";
inline constexpr std::string_view kSettingsSaveFailedText =
    "Update settings could not be saved. Check free space and folder permissions.";

// The file's settings; defaults without a file; an invalid-data error for content that does not read.
IoResult<Settings> load_update_settings(const std::filesystem::path& folder);

// Stores the flag, keeping every other member as read just before; returns what was written.
IoResult<Settings> save_update_settings(const std::filesystem::path& folder, bool enabled);

// The settings with the flag first: the file's layout (a member a line, indented by two blanks, no
// final line end; other members' values as read) and the compact form the commands answer with.
std::string settings_file_text(const Settings& settings);
std::string settings_compact_json(const Settings& settings);

// The commands: the settings as compact JSON, or their failure text (logged as "settings failed").
Result<std::string> update_settings(const std::optional<std::filesystem::path>& storage, SharedState& state);
Result<std::string> set_update_settings(const std::optional<std::filesystem::path>& storage, SharedState& state,
                                        bool check_for_updates_automatically);

}  // namespace mirval
