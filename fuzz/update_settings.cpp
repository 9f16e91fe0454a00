// "app-settings.json" as the shell finds it: whatever the file holds, settings read from it are
// written back (the flag changed, every other member kept) and read again as the same settings.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_support.hpp"
#include "update/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace mirval;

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
  if (!loaded) return 0;
  const Settings& before = loaded.value();

  const bool flipped = !before.check_for_updates_automatically;
  const auto saved = save_update_settings(folder(), flipped);
  fuzz::check(saved.ok(), "readable settings can be saved", text);
  const auto again = load_update_settings(folder());
  fuzz::check(again.ok(), "saved settings read again", text);
  fuzz::check(again.value().check_for_updates_automatically == flipped, "the saved flag reads back", text);
  fuzz::check(again.value().extra == before.extra, "every other member is kept", text);
  return 0;
}
