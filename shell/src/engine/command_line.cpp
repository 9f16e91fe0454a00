/*
 * Turns the conditions of one start into the program and argument list that launch the engine.
 * Fixed arguments come first, then the optional ones, then the runtime pair gathered beforehand in
 * a list; the finished list is joined to either the Python module or the packaged binary. Nothing
 * is started here, and a missing file comes back as a value, not an exception.
 */
#include "engine/command_line.hpp"

#include <cstdlib>
#include <system_error>

#include "base/utf8.hpp"

namespace mirval {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) { return to_valid_utf8(path.native()); }

std::string plain_path(const fs::path& path) {
  // The longer prefix is tested first because it also begins with the shorter one:
  // `\\?\UNC\srv\share` loses 8 characters and becomes `\\srv\share`, while `\\?\C:\x` loses 4 and
  // becomes `C:\x`.
  const std::string text = path_text(path);
  if (text.starts_with(R"(\\?\UNC\)")) return R"(\\)" + text.substr(8);
  if (text.starts_with(R"(\\?\)")) return text.substr(4);
  return text;
}

std::vector<std::string> engine_base_arguments(std::string database_url, std::string manifest) {
  return {"--db", std::move(database_url), "--manifest", std::move(manifest), "--port", "0"};
}

std::optional<std::string_view> add_runtime_argument(const std::optional<fs::path>& runtime,
                                                     std::vector<std::string>& runtime_list) {
  std::error_code ec;
  // With `ec` passed, a path that cannot be examined counts as no regular file instead of
  // throwing.
  if (!runtime || !fs::is_regular_file(*runtime, ec)) return kModelStartText;
  runtime_list.push_back("--runtime");
  runtime_list.push_back(plain_path(*runtime));
  return std::nullopt;
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  // Copied, since a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

bool engine_dev_mode() { return env_text("QOVCORE_DEV_PYTHON").has_value(); }

std::vector<std::string> engine_arguments(const EngineLaunch& launch) {
  auto args = engine_base_arguments(launch.database_url, plain_path(launch.manifest));
  if (launch.dev_mode) args.push_back("--dev-manifest");
  if (launch.local_dir) {
    args.push_back("--model-dir");
    args.push_back(path_text(*launch.local_dir / "models"));
  }
  if (launch.profile) {
    args.push_back("--profile");
    args.push_back(*launch.profile);
  }
  args.insert(args.end(), launch.runtime_list.begin(), launch.runtime_list.end());
  return args;
}

fs::path packaged_engine_path(const AppPaths& paths) { return paths.exe_dir / "mirval-engine"; }

std::optional<EngineCommand> engine_command(const AppPaths& paths, bool dev_mode, std::vector<std::string> args) {
  if (dev_mode) {
    // These go in front: Python hands whatever follows the module name to the module itself.
    args.insert(args.begin(), {"-m", "engine.api.server"});
    return EngineCommand{"python", std::move(args)};
  }
  const fs::path engine = packaged_engine_path(paths);
  std::error_code ec;
  if (!fs::is_regular_file(engine, ec)) return std::nullopt;
  return EngineCommand{engine, std::move(args)};
}

}  // namespace mirval
