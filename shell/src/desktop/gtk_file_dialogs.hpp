#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <thread>

#include "core/file_dialogs.hpp"

namespace mirval {

// The native file dialogs on GTK's file chooser. Each call hands the dialog to the main loop and
// waits there for the person's answer, so it must be made from a task, never on the main thread.
// `owner` is asked on the main loop for the window the dialogs belong to; none fails the call.
// Made on the main thread.
class GtkFileDialogs final : public FileDialogs {
 public:
  explicit GtkFileDialogs(std::function<GtkWindow*()> owner)
      : owner_(std::move(owner)), main_thread_(std::this_thread::get_id()) {}

  DialogOutcome pick_diagnostics_save_path(const std::filesystem::path& start_folder,
                                           const std::string& suggested_name) override;
  DialogOutcome pick_export_folder(const std::filesystem::path& start_folder) override;
  DialogOutcome being_backup_dialog(const std::filesystem::path& start_folder, BeingDialogMode mode,
                                    const std::string& suggested_name) override;

  // What one dialog asks for.
  struct Request {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = "";
    const char* accept_label = "_Open";
    const char* filter_name = nullptr;  // no filter when empty
    const char* filter_pattern = nullptr;
    const char* extension = nullptr;  // appended to a saved name that lacks it (".zip")
    // Strict: the extension is appended to every name that does not end in it; otherwise only to
    // a name without any extension, and one ending in another is returned as it was typed.
    bool strict_type = false;
    std::string suggested_name;
    std::filesystem::path start_folder;
    const char* failure_text = "";
  };

 private:
  DialogOutcome run(Request request);

  std::function<GtkWindow*()> owner_;
  std::thread::id main_thread_;
};

}  // namespace mirval
