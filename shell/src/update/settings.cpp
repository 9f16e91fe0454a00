/*
 * Keeps one boolean preference in a JSON file and carries the file's other top-level members
 * through a rewrite as raw text. A load turns the file's bytes into Settings through
 * parse_settings; a save loads again, changes the flag and replaces the file. The two commands
 * wrap these, turn a failure into a log entry and a fixed text, and answer with the compact form.
 * A save takes this process's mutex first and the folder hold second, while a plain load takes
 * neither.
 */
#include "update/settings.hpp"

#include <mutex>

#include "base/files.hpp"
#include "base/json_members.hpp"
#include "platform/folder_hold.hpp"
#include "update/update_log.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// settings_text writes this name between quotes without escaping it, so it must hold nothing that
// JSON would escape.
constexpr std::string_view kFlag = "check_for_updates_automatically";
constexpr std::size_t kMaxSettingsBytes = 16 * 1024 * 1024;

std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

// Gives nothing for text that does not read as an object, for a repeated flag, and for a flag
// other than a bare true or false: 1 or the string "true" is refused. Without the flag, the
// default true stands.
std::optional<Settings> parse_settings(std::string_view text) {
  auto members = read_json_object_members(text);
  if (!members) return std::nullopt;
  Settings settings;
  bool flag_seen = false;
  for (const auto& member : *members) {
    if (member.name != kFlag) {
      // A repeated name keeps its last occurrence.
      settings.extra.insert_or_assign(member.name,
                                      ExtraMember{std::string(member.name_text), std::string(member.value_text)});
    } else if (flag_seen || (member.value_text != "true" && member.value_text != "false")) {
      return std::nullopt;
    } else {
      flag_seen = true;
      settings.check_for_updates_automatically = member.value_text == "true";
    }
  }
  return settings;
}

// With the flag off and one extra member x of 1.50, the compact form is
// {"check_for_updates_automatically":false,"x":1.50}. The separator goes before each extra member,
// so no comma is left over when there are none.
std::string settings_text(const Settings& settings, bool pretty) {
  const std::string_view separator = pretty ? ",\n  " : ",", colon = pretty ? ": " : ":";
  std::string out = pretty ? "{\n  " : "{";
  out += '"';
  out += kFlag;
  out += '"';
  out += colon;
  out += settings.check_for_updates_automatically ? "true" : "false";
  for (const auto& [name, member] : settings.extra) {
    out += separator;
    out += member.name_text;
    out += colon;
    out += pretty ? member.value_text : compact_json_text(member.value_text);
  }
  out += pretty ? "\n}" : "}";
  return out;
}

void log_settings_failure(const std::optional<fs::path>& storage, SharedState& state) {
  write_update_log(storage, state, {UpdateLogCode::settings_failed, UpdateErrorCategory::local_storage_error});
}

}  // namespace

IoResult<Settings> load_update_settings(const fs::path& folder) {
  auto bytes = read_file_if_present(folder / kSettingsFileName, kMaxSettingsBytes);
  if (!bytes) return bytes.failure();
  // A missing file is a success without bytes, so a first save starts from the defaults.
  if (!bytes.value()) return Settings{};
  auto settings = parse_settings(*bytes.value());
  if (!settings) return invalid_data("app-settings.json does not read as settings");
  return std::move(*settings);
}

IoResult<Settings> save_update_settings(const fs::path& folder, bool enabled) {
  std::lock_guard lock(settings_lock());
  if (auto created = create_folders(folder); !created) return created.failure();
  // Another copy of the program may save at the same moment: its load, temporary file and rename
  // come before or after this one's, never among them.
  auto hold = FolderHold::take(folder);
  if (!hold) return hold.failure();
  // Read only once the hold is taken, so members another copy has just stored are carried along. A
  // file that does not read ends the save here instead of being replaced by defaults.
  auto settings = load_update_settings(folder);
  if (!settings) return settings;
  settings.value().check_for_updates_automatically = enabled;
  auto placed = replace_file_whole(folder / kSettingsFileName, folder / kSettingsTempFileName,
                                   settings_file_text(settings.value()), true);
  if (!placed) return placed.failure();
  return settings;
}

std::string settings_file_text(const Settings& settings) { return settings_text(settings, true); }

std::string settings_compact_json(const Settings& settings) { return settings_text(settings, false); }

Result<std::string> update_settings(const std::optional<fs::path>& storage, SharedState& state) {
  if (!storage) return fail(std::string(kStorageUnavailableText));
  auto settings = load_update_settings(*storage);
  if (!settings) {
    log_settings_failure(storage, state);
    return fail(std::string(kSettingsReadFailedText));
  }
  return settings_compact_json(settings.value());
}

Result<std::string> set_update_settings(const std::optional<fs::path>& storage, SharedState& state,
                                        bool check_for_updates_automatically) {
  if (!storage) return fail(std::string(kStorageUnavailableText));
  auto settings = save_update_settings(*storage, check_for_updates_automatically);
  if (!settings) {
    log_settings_failure(storage, state);
    return fail(std::string(kSettingsSaveFailedText));
  }
  return settings_compact_json(settings.value());
}

}  // namespace mirval
