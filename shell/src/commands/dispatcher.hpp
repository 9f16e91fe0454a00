#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "core/file_dialogs.hpp"
#include "core/page_bridge.hpp"
#include "core/shell_window.hpp"
#include "platform/app_paths.hpp"
#include "platform/known_folders.hpp"

namespace mirval {

struct UpdateApp;
class UnfinishedDownloads;

// Constants of the build (set from CMake).
extern const std::string_view kSupportAddress;  // where answer reports are mailed
extern const std::int64_t kBuiltAt;             // build time, seconds since the epoch (UTC)

// Opens a link (the report mail link) with the system's handler; fails with the system's error text.
using OpenLink = std::function<Status(const std::string& uri)>;

// What a command may reach besides its page arguments. Copied into every task, so every member is
// cheap to copy and shared where it must outlive the call that started the task.
struct CommandContext {
  StateRef state;                                       // the shared EngineState
  AppPaths paths;                                       // resource folder and data folders
  std::optional<std::filesystem::path> update_storage;  // the local data folder, when start-up resolved it
  std::shared_ptr<PageBridge> bridge;                   // answers and events for the page (one FIFO)
  std::shared_ptr<ShellWindow> window;                  // the main window, owner of native dialogs
  std::shared_ptr<FileDialogs> dialogs;                 // native file dialogs, modal to the main window
  OpenLink open_link;                                   // the desktop layer fills it with the system's URI handler
  std::string app_version = MIRVAL_VERSION;
  std::string support_address = std::string(kSupportAddress);
  std::filesystem::path executable;  // the file app_info hashes; empty: the running program
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::function<std::optional<std::filesystem::path>(KnownFolder)> find_known_folder = known_folder;
  std::function<void(UpdateApp&)> adjust_updates;  // a test's own update endpoint; none in the program
  // The process's one list of downloads under way, which its orderly exit empties: every update
  // command's downloads go on it. None: each command keeps a list of its own.
  std::shared_ptr<UnfinishedDownloads> unfinished_downloads;
};

// Handles one invoke of the page, on the main thread. Every call is answered exactly once through
// context.bridge: inline commands before this returns, task commands from their own worker later,
// commands started here from wherever their work ends (an engine request's driver);
// an unknown name or bad arguments are rejected with a text that names the command (and the key).
void dispatch_command(const CommandContext& context, std::string_view name, const nlohmann::json& args, CallId call);

}  // namespace mirval
