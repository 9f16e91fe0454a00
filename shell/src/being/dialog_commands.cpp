/*
 * Runs the native dialogs for export folders and being backups and turns each outcome into a path,
 * an empty choice or an error sentence. Both pickers go through run_dialog, which takes an engine
 * request, finds the Documents folder, checks that dialogs are available, and only then opens one
 * off the calling thread. The OneDrive checks at the end are separate and work on the path's text
 * alone, without touching the disk.
 */
#include "being/dialog_commands.hpp"

#include "core/tasks.hpp"
#include "engine/command_line.hpp"
#include "engine/output.hpp"

namespace mirval {
namespace {

// One dialog, counted as an engine request until it has closed. `launcher_text` answers a
// dialog call that broke down instead of answering.
DialogChoice run_dialog(const DialogHost& host, std::string_view no_documents_text, std::string_view no_window_text,
                        std::string_view launcher_text,
                        const std::function<DialogOutcome(FileDialogs&, const std::filesystem::path&)>& open) {
  // Held in a local, so every return below ends the request, including those where no dialog
  // opened.
  auto request = begin_engine_request(host.state);
  if (!request) return fail(request.error());
  const auto documents = host.documents ? host.documents() : std::nullopt;
  if (!documents) return fail(std::string(no_documents_text));
  if (!host.dialogs) return fail(std::string(no_window_text));

  // The lambda may capture locals by reference because this call waits for its result.
  const std::optional<DialogOutcome> outcome = run_blocking([&] { return open(*host.dialogs, *documents); });
  if (!outcome) return fail(std::string(launcher_text));
  switch (outcome->kind) {
    case DialogOutcome::Kind::Chosen:
      return std::optional<std::string>(outcome->text);
    case DialogOutcome::Kind::Cancelled:
      return std::optional<std::string>();
    case DialogOutcome::Kind::Failed:
      break;
  }
  return fail(outcome->text);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Lower-casing only ASCII decides the same: no other character lower-cases to nothing but
// letters of "onedrive", a blank or a hyphen.
bool onedrive_component(std::string_view component) {
  std::string lower(component);
  for (char& c : lower) c = ascii_lower(c);
  return lower == "onedrive" || lower.starts_with("onedrive - ");
}

}  // namespace

DialogChoice choose_export_folder(const DialogHost& host) {
  return run_dialog(
      host, kNoDocumentsText, kNoWindowText, kFolderLauncherText,
      [](FileDialogs& dialogs, const std::filesystem::path& start) { return dialogs.pick_export_folder(start); });
}

DialogChoice pick_backup_file(const DialogHost& host, BeingDialogMode mode) {
  if (auto refused = refuse_in_second_window(*host.state, kOtherWindowBeingText); !refused) return refused.failure();
  // The open dialog of a restore gets an empty suggestion, since it picks a file that already
  // exists.
  const std::string suggested = mode == BeingDialogMode::Backup ? backup_file_name(unix_seconds(host.now)) : "";
  return run_dialog(host, kBackupLauncherText, kBackupLauncherText, kBackupLauncherText,
                    [&](FileDialogs& dialogs, const std::filesystem::path& start) {
                      return dialogs.being_backup_dialog(start, mode, suggested);
                    });
}

bool path_in_onedrive(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    // With no separator left, find_first_of gives npos; capping it at the size keeps `end + 1`
    // from wrapping to 0 and looping for ever. "/home/OneDrive - Work/x" yields "", "home", then
    // "OneDrive - Work", which matches; "OneDriveOld" would not.
    const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
    if (onedrive_component(path.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

bool documents_in_onedrive(const std::optional<std::filesystem::path>& documents) {
  return documents && path_in_onedrive(path_text(*documents));
}

}  // namespace mirval
