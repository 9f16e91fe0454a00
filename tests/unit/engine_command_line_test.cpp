/*
 * Checks how the engine's command line is put together: cleaning paths, ordering the arguments,
 * choosing the program and adding the runtime list. The first two tests work on plain values,
 * while the last two make real files in a temporary folder and remove it at the end. The argument
 * tests compare complete lists, so order matters as much as content.
 */
#include "engine/command_line.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace mirval {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(PlainPath, StripsExtendedLengthPrefixesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\App\resources\vesk.yaml)", R"(C:\App\resources\vesk.yaml)"},
      {R"(\\?\UNC\server\share\x)", R"(\\server\share\x)"},
      {R"(\\?\unc\server\x)", R"(unc\server\x)"},
      {"/opt/mirval/resources/vesk.yaml", "/opt/mirval/resources/vesk.yaml"},
      {"/opt/caf\xFF/vesk.yaml", "/opt/caf\xEF\xBF\xBD/vesk.yaml"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(plain_path(in), out) << in;
}

TEST(EngineArguments, OrderAndConditions) {
  EngineLaunch launch{"sqlite:///d/being/dozize.qov", R"(\\?\C:\r\vesk.yaml)", false, std::nullopt, std::nullopt, {}};
  // The manifest path loses its extended-length prefix on the way into the arguments.
  const Args base = {"--db", "sqlite:///d/being/dozize.qov", "--manifest", R"(C:\r\vesk.yaml)", "--port", "0"};
  EXPECT_EQ(engine_arguments(launch), base);

  launch.dev_mode = true;
  launch.local_dir = "/s/com.mirval.desktop";
  // A profile that is set but empty is still passed on, as "--profile" followed by an empty
  // argument; only an unset one is left out.
  launch.profile = "";
  launch.runtime_list = {"--runtime", "/r/runtime.json"};
  Args all = base;
  // The optional arguments come after the unchanged base list, and the model folder is the local
  // folder with "/models" added.
  all.insert(all.end(), {"--dev-manifest", "--model-dir", "/s/com.mirval.desktop/models", "--profile", "", "--runtime",
                         "/r/runtime.json"});
  EXPECT_EQ(engine_arguments(launch), all);
}

TEST(EngineCommand, ProgramChoice) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("mirval-cmd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const AppPaths paths{dir, dir / "resources", std::nullopt, std::nullopt};

  const auto dev = engine_command(paths, true, {"--port", "0"});
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->program, "python");
  EXPECT_EQ(dev->args, (Args{"-m", "engine.api.server", "--port", "0"}));

  EXPECT_FALSE(engine_command(paths, false, {}));  // no packaged engine beside the program
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // lookup. It gets no execute permission, so being there is enough to be chosen.
  std::ofstream(dir / "mirval-engine") << "#!/bin/sh\n";
  const auto packaged = engine_command(paths, false, {"--port", "0"});
  ASSERT_TRUE(packaged);
  EXPECT_EQ(packaged->program, dir / "mirval-engine");
  EXPECT_EQ(packaged->args, (Args{"--port", "0"}));
  fs::remove_all(dir);
}

TEST(AddRuntimeArgument, OnlyARegularFileCounts) {
  const fs::path dir = fs::temp_directory_path() / ("mirval-rt-" + std::to_string(::getpid()));
  fs::create_directories(dir / "folder.json");
  std::ofstream(dir / "runtime.json") << "{}";
  fs::create_symlink(dir / "runtime.json", dir / "link.json");

  // No path, a path to nothing and a path to a folder all give the same text and leave the list
  // untouched.
  for (const auto& missing : {std::optional<fs::path>{}, std::optional<fs::path>{dir / "none.json"},
                              std::optional<fs::path>{dir / "folder.json"}}) {
    Args list;
    EXPECT_EQ(add_runtime_argument(missing, list), kModelStartText);
    EXPECT_TRUE(list.empty());
  }
  Args list;
  // An empty result means success. The link is followed to decide that it leads to a regular file,
  // but the argument keeps the link's own path.
  EXPECT_FALSE(add_runtime_argument(dir / "link.json", list));
  EXPECT_EQ(list, (Args{"--runtime", (dir / "link.json").string()}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mirval
