#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "core/file_dialogs.hpp"

namespace mirval {

inline constexpr std::string_view kNoDocumentsText = "Documents could not be found. You can type a folder instead.";
inline constexpr std::string_view kNoWindowText = "The main window is not available.";
inline constexpr std::string_view kFolderLauncherText = "The folder picker could not open.";
inline constexpr std::string_view kBackupLauncherText = "The backup file picker could not open.";
// Being work in a second copy of the program: the being is the other window's, and its engine
// serves it, so nothing here may stop, copy or replace it.
inline constexpr std::string_view kOtherWindowBeingText =
    "MIRVAL is already open in another window. Use that window to back up or restore your being.";

// What a command that opens a native dialog works with.
struct DialogHost {
  StateRef state;
  std::shared_ptr<FileDialogs> dialogs;  // empty when there is no window for the dialog to belong to
  std::function<std::optional<std::filesystem::path>()> documents;
  std::chrono::system_clock::time_point now;
};

// A chosen path, nothing chosen (the person cancelled), or an error sentence.
using DialogChoice = Result<std::optional<std::string>>;

// The folder picker in Documents, counted as an engine request while it is open.
DialogChoice choose_export_folder(const DialogHost& host);

// The being backup dialog in Documents (a save dialog suggesting today's backup name, or the
// open dialog of a restore), counted as an engine request while it is open; refused before it
// opens in a second copy of the program. Call it before taking the being's exclusive guard,
// which would refuse the request.
DialogChoice pick_backup_file(const DialogHost& host, BeingDialogMode mode);

// Whether a folder lies in a OneDrive folder: one of its components, split at "\" and "/" alike
// and lower-cased, is "onedrive" or begins with "onedrive - ".
bool path_in_onedrive(std::string_view path);
// path_in_onedrive of the Documents folder; false when there is none.
bool documents_in_onedrive(const std::optional<std::filesystem::path>& documents);

}  // namespace mirval
