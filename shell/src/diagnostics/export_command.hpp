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
#include "log/app_log.hpp"
#include "platform/system_facts.hpp"

namespace mirval {

inline constexpr std::string_view kDiagnosticsLogUnavailableText =
    "The diagnostics log is unavailable. Check free space and folder permissions.";
inline constexpr std::string_view kDiagnosticsSummaryUnavailableText = "The diagnostics summary is unavailable.";
inline constexpr std::string_view kDesktopNotFoundText = "The Desktop folder could not be found.";
inline constexpr std::string_view kSaveDialogCouldNotOpenText = "The save dialog could not open.";
inline constexpr std::string_view kExportTaskFailedText = "Diagnostics could not be exported.";
inline constexpr std::string_view kChooseZipFilenameText = "Choose a filename ending in .zip.";
inline constexpr std::string_view kFileExistsText = "A file with this name already exists. Choose a new filename.";
inline constexpr std::string_view kExportFailedText =
    "Diagnostics could not be exported. Check free space and folder permissions.";
inline constexpr std::string_view kExportFailedLogMessage = "Diagnostics export failed";

// What the blocking part of the export owns: the dialog and where it opens, the log and the facts.
struct DiagnosticsExportJob {
  std::shared_ptr<FileDialogs> dialogs;
  std::filesystem::path start_folder;
  std::string suggested_name;
  std::shared_ptr<AppLog> log;
  SystemFacts facts;
};

// Blocking: asks where to save, then writes the archive there. True when saved, false when the
// person cancelled, else the sentence for the person.
Result<bool> export_diagnostics_save_dialog(const DiagnosticsExportJob& job);

// The Desktop folder, or nothing when it cannot be found.
using DesktopFolder = std::function<std::optional<std::filesystem::path>()>;
std::optional<std::filesystem::path> desktop_folder();

// The command behind "Export diagnostics". Counts as one engine request from before the dialog
// opens until the archive is written or the export has failed; a failure after the dialog was
// asked for is logged as ERROR "Diagnostics export failed". `dialogs` is empty when there is no
// window to own the dialog; `now` names the suggested file.
Result<bool> export_diagnostics(const StateRef& state, const std::shared_ptr<FileDialogs>& dialogs,
                                std::chrono::system_clock::time_point now,
                                const DesktopFolder& desktop = desktop_folder);

}  // namespace mirval
