#include "update/settings.hpp"

#include <mutex>

#include "update/strict_json.hpp"
#include "update/update_files.hpp"
#include "update/update_log.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kFlag = "check_for_updates_automatically";
constexpr std::size_t kMaxSettingsBytes = 16 * 1024 * 1024;

std::mutex& settings_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<Settings> parse_settings(std::string_view text) {
  auto doc = parse_keyed_json(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const std::size_t flags = doc->count("", kFlag);
  if (flags > 1) return std::nullopt;
  Settings settings;
  for (auto& [name, value] : doc->value.items()) {
    if (name == kFlag) {
      if (!value.is_boolean()) return std::nullopt;
      settings.check_for_updates_automatically = value.get<bool>();
    } else {
      settings.extra.emplace(name, std::move(value));
    }
  }
  return settings;
}

ordered_json settings_document(const Settings& settings) {
  ordered_json doc = ordered_json::object();
  doc[std::string(kFlag)] = settings.check_for_updates_automatically;
  for (const auto& [name, value] : settings.extra) doc[name] = ordered_json::parse(value.dump());
  return doc;
}

void log_settings_failure(const std::optional<fs::path>& storage, SharedState& state) {
  write_update_log(storage, state, {UpdateLogCode::settings_failed, UpdateErrorCategory::local_storage_error});
}

}  // namespace

IoResult<Settings> load_update_settings(const fs::path& folder) {
  auto bytes = read_file_if_present(folder / kSettingsFileName, kMaxSettingsBytes);
  if (!bytes) return Failure<IoError>{bytes.error()};
  if (!bytes.value()) return Settings{};
  auto settings = parse_settings(*bytes.value());
  if (!settings) return invalid_data("app-settings.json does not read as settings");
  return std::move(*settings);
}

IoResult<Settings> save_update_settings(const fs::path& folder, bool enabled) {
  std::lock_guard lock(settings_lock());
  auto settings = load_update_settings(folder);
  if (!settings) return settings;
  settings.value().check_for_updates_automatically = enabled;
  if (auto created = create_folders(folder); !created) return Failure<IoError>{created.error()};
  const fs::path temp = folder / kSettingsTempFileName;
  if (auto written = write_file_flushed(temp, settings_file_text(settings.value())); !written)
    return Failure<IoError>{written.error()};
  if (auto moved = replace_file(temp, folder / kSettingsFileName); !moved) return Failure<IoError>{moved.error()};
  return settings;
}

std::string settings_file_text(const Settings& settings) {
  return settings_document(settings).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::string settings_compact_json(const Settings& settings) {
  return settings_document(settings).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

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
