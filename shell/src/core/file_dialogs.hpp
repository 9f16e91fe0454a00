#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace mirval {

// What the person answered in a native dialog.
struct DialogOutcome {
  enum class Kind { Chosen, Cancelled, Failed };
  Kind kind = Kind::Cancelled;
  std::string text;  // Chosen: the path as UTF-8; Failed: the dialog's fixed sentence; Cancelled: empty

  static DialogOutcome chosen(std::string path) { return {Kind::Chosen, std::move(path)}; }
  static DialogOutcome cancelled() { return {Kind::Cancelled, {}}; }
  static DialogOutcome failed(std::string sentence) { return {Kind::Failed, std::move(sentence)}; }
};

enum class BeingDialogMode : std::uint8_t { Restore = 0, Backup = 1 };

// The native file dialogs, modal to the main window. Each call blocks the calling task until the
// person has answered, so it must never be made on the main thread; the desktop layer opens the
// dialog on the main loop, tests script the answers. A start folder that does not exist fails
// with the dialog's sentence and shows nothing.
class FileDialogs {
 public:
  virtual ~FileDialogs() = default;
  // Save dialog "Export diagnostics" for a ZIP file, suggesting `suggested_name`.
  virtual DialogOutcome pick_diagnostics_save_path(const std::filesystem::path& start_folder,
                                                   const std::string& suggested_name) = 0;
  // Folder picker "Choose where to save the package"; local folders only.
  virtual DialogOutcome pick_export_folder(const std::filesystem::path& start_folder) = 0;
  // Save dialog "Back up my being" (suggesting `suggested_name`) or open dialog "Restore my being"
  // (existing files only, `suggested_name` unused) for ".qov.export" files.
  virtual DialogOutcome being_backup_dialog(const std::filesystem::path& start_folder, BeingDialogMode mode,
                                            const std::string& suggested_name) = 0;
};

// "MIRVAL-diagnostics-YYYYMMDDThhmmssZ.zip" for a UTC time.
std::string default_diagnostics_file_name(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                                          std::uint16_t hour, std::uint16_t minute, std::uint16_t second);
// default_diagnostics_file_name of that instant's UTC calendar time.
std::string default_diagnostics_file_name(std::chrono::system_clock::time_point now);

// "MIRVAL-being-YYYYMMDD-hhmm.qov.export" for whole seconds since 1970-01-01T00:00:00Z (UTC).
std::string backup_file_name(std::uint64_t seconds);
// Whole seconds since 1970-01-01T00:00:00Z, truncated; a clock set before that counts as 0.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point now);

}  // namespace mirval
