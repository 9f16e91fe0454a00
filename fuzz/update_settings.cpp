// "app-settings.json" as the shell finds it: whatever the file holds, settings read from it are
// written back (the flag changed, every other member kept) and read again as the same settings.
// Whatever the plain JSON reader takes for settings reads here too, each other member meaning what
// the plain reader read, in the file and in the commands' compact text.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_text.hpp"
#include "fuzz_support.hpp"
#include "update/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirval;

constexpr std::string_view kFlagName = "check_for_updates_automatically";

fs::path& folder() {
  static fs::path path;
  return path;
}

void remove_folder() { fs::remove_all(folder()); }

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  fuzz::check(out.good(), "the settings file can be written", path.string());
}

// Settings by the plain reader's rules: an object whose flag, when there, is one boolean.
bool plain_reads_settings(const std::optional<KeyedJson>& plain) {
  if (!plain || !plain->value.is_object()) return false;
  const auto flag = plain->value.find(std::string(kFlagName));
  return flag == plain->value.end() || (flag->is_boolean() && plain->count("", kFlagName) == 1);
}

void check_meaning(const nlohmann::json& plain, const Settings& settings, std::string_view text) {
  for (const auto& [name, member] : settings.extra) {
    const auto value = plain.find(name);
    fuzz::check(value != plain.end(), "a kept member is one the plain reader read", text);
    const auto kept = nlohmann::json::parse(member.value_text, nullptr, false);
    fuzz::check(kept == *value, "a kept member means what the plain reader read", text);
  }
  const auto compact = nlohmann::json::parse(settings_compact_json(settings), nullptr, false);
  auto without_flag = compact;
  without_flag.erase(std::string(kFlagName));
  auto plain_without_flag = plain;
  plain_without_flag.erase(std::string(kFlagName));
  fuzz::check(without_flag == plain_without_flag, "the compact text means what the plain reader read", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (fs::temp_directory_path() / "mirval-fuzz-settings-XXXXXX").string();
  fuzz::check(mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made", pattern);
  folder() = pattern;
  std::atexit(remove_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  write_file(folder() / kSettingsFileName, text);
  const auto loaded = load_update_settings(folder());
  const auto plain = parse_keyed_json(text);
  const bool plain_reads = plain_reads_settings(plain);
  fuzz::check(loaded.ok() || !plain_reads, "reads whatever the plain reader takes for settings", text);
  if (!loaded) return 0;
  const Settings& before = loaded.value();
  if (plain_reads) check_meaning(plain->value, before, text);

  const bool flipped = !before.check_for_updates_automatically;
  const auto saved = save_update_settings(folder(), flipped);
  fuzz::check(saved.ok(), "readable settings can be saved", text);
  const auto again = load_update_settings(folder());
  fuzz::check(again.ok(), "saved settings read again", text);
  fuzz::check(again.value().check_for_updates_automatically == flipped, "the saved flag reads back", text);
  fuzz::check(again.value().extra == before.extra, "every other member is kept", text);
  return 0;
}
