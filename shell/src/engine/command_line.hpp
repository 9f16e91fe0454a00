#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_paths.hpp"

namespace mirval {

inline constexpr std::string_view kModelStartText =
    "The built-in model could not start. Your antivirus may have blocked it \u2014 see Settings \u2192 Help.";

// A path's text with the extended-length prefixes "\\?\" and "\\?\UNC\" taken off; bytes that
// are not UTF-8 become U+FFFD.
std::string plain_path(const std::filesystem::path& path);

// The display text of a path: its bytes as UTF-8, ill-formed ones as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "--db" URL "--manifest" PATH "--port" "0": port 0 lets the engine pick its own port.
std::vector<std::string> engine_base_arguments(std::string database_url, std::string manifest);

// Pushes "--runtime" and the file's plain path when it names a regular file (links followed);
// otherwise pushes nothing and gives the model-start text.
std::optional<std::string_view> add_runtime_argument(const std::optional<std::filesystem::path>& runtime,
                                                     std::vector<std::string>& runtime_list);

// An environment variable's value when it is defined and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Development mode: QOVCORE_DEV_PYTHON defined with a valid-UTF-8 value, whatever the value.
bool engine_dev_mode();

// What start_engine hands to the engine, from the conditions of one start.
struct EngineLaunch {
  std::string database_url;
  std::filesystem::path manifest;
  bool dev_mode = false;
  std::optional<std::filesystem::path> local_dir;
  std::optional<std::string> profile;
  std::vector<std::string> runtime_list;
};
std::vector<std::string> engine_arguments(const EngineLaunch& launch);

struct EngineCommand {
  std::filesystem::path program;  // a path, or a bare name looked up in PATH
  std::vector<std::string> args;
};
// Where the packaged engine belongs: "mirval-engine" beside the program.
std::filesystem::path packaged_engine_path(const AppPaths& paths);

// "python" "-m" "engine.api.server" in development mode, else "mirval-engine" in exe_dir;
// nothing when the packaged engine is not there.
std::optional<EngineCommand> engine_command(const AppPaths& paths, bool dev_mode, std::vector<std::string> args);

}  // namespace mirval
