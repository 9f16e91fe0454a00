#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/app_paths.hpp"

namespace mirval {

// What one child run of a being action wrote and how it ended.
struct BeingActionOutput {
  std::string stdout_bytes;      // output lines, each followed by one line feed; the last non-blank one decides
  std::optional<int> exit_code;  // empty until the child exited, and when a signal ended it
};

// A being action that failed: a finished sentence for the page, and whether the engine may be
// started again afterwards.
struct BeingActionError {
  std::string message;
  bool restart_allowed = true;
};

using BeingActionResult = Result<nlohmann::json, BeingActionError>;

inline constexpr std::string_view kWorkerStartText =
    "The backup worker could not start. No files were replaced. Please try again.";
inline constexpr std::string_view kNotProcessedText = "The backup file could not be processed.";
inline constexpr std::string_view kNotProcessedCheckText =
    "The backup file could not be processed. Please check the available disk space and folder permissions.";
inline constexpr std::string_view kUnknownPathText = "unknown path";

// "Restore could not finish safely. Keep any being-before-restore safety copy in <folder>. ..."
std::string restore_unsafe_text(const std::filesystem::path& folder);

// The last piece of `out` between line feeds that holds a byte other than TAB, FF, CR and SP (a
// vertical tab is not blank), untrimmed; empty when there is none.
std::string_view result_line(std::string_view out);

// The result rules of one action: no output (the child never started), the last non-blank line
// of its output as one JSON value, its exit code. `being_folder` names where the safety copy of
// a failed restore lies (beside it).
BeingActionResult being_action_result(const std::optional<BeingActionOutput>& output, std::string_view action,
                                      const std::filesystem::path& being_folder);

// Runs the engine program once for `action` ("backup", "verify" or "restore") on `backup_file`
// and waits for it however long it takes. Touches no state; blocks the calling task.
BeingActionResult run_being_action(const AppPaths& paths, std::string_view app_version, std::string_view action,
                                   const std::string& backup_file);

}  // namespace mirval
