#include "desktop/gtk_file_dialogs.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>

#include "core/panic.hpp"
#include "desktop/gobject_ref.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using Request = GtkFileDialogs::Request;

// The answer, handed from the main loop to the waiting task.
class Answer {
 public:
  void give(DialogOutcome outcome) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
    }
    given_.notify_all();
  }
  DialogOutcome wait() {
    std::unique_lock lock(mutex_);
    given_.wait(lock, [&] { return outcome_.has_value(); });
    return *outcome_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::optional<DialogOutcome> outcome_;
};

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool ends_with_extension(const std::string& name, const char* extension) {
  const std::size_t size = std::char_traits<char>::length(extension);
  return name.size() > size && g_ascii_strcasecmp(name.c_str() + name.size() - size, extension) == 0;
}

// Whether a saved name gets the dialog's extension appended.
bool needs_extension(const Request& request, const fs::path& path) {
  if (!request.extension) return false;
  const fs::path name = path.filename();
  if (request.strict_type) return !ends_with_extension(name.string(), request.extension);
  return name.extension().empty();
}

// One dialog on the main loop, from its opening to its answer.
class ShownDialog {
 public:
  ShownDialog(Request request, std::shared_ptr<Answer> answer)
      : request_(std::move(request)), answer_(std::move(answer)) {}
  ~ShownDialog() {
    if (owner_ && owner_destroyed_) g_signal_handler_disconnect(owner_, owner_destroyed_);
    answer_->give(DialogOutcome::failed(request_.failure_text));  // never left waiting
  }

  // Opens the dialog; false when it could not, with the failure given.
  bool open(GtkWindow* owner) {
    if (!owner || !is_dir(request_.start_folder)) return false;
    owner_ = owner;
    // The chooser would add the chosen file to the recent-documents list otherwise.
    g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);
    dialog_.reset(
        gtk_file_chooser_native_new(request_.title, owner, request_.action, request_.accept_label, "_Cancel"));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog_.get()), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_.get());
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, FALSE);
    if (saving()) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request_.filter_pattern) {
      GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
      gtk_file_filter_set_name(filter, request_.filter_name);
      gtk_file_filter_add_pattern(filter, request_.filter_pattern);
      gtk_file_chooser_add_filter(chooser, filter);
      gtk_file_chooser_set_filter(chooser, filter);
    }
    // Always the given folder, whatever the chooser remembers.
    if (!gtk_file_chooser_set_current_folder(chooser, request_.start_folder.c_str())) return false;
    if (saving() && !request_.suggested_name.empty())
      gtk_file_chooser_set_current_name(chooser, request_.suggested_name.c_str());
    g_signal_connect(dialog_.get(), "response", G_CALLBACK(+[](GtkNativeDialog*, gint response, gpointer self) {
                       run_catching_panics([&] { static_cast<ShownDialog*>(self)->respond(response); });
                     }),
                     this);
    // A window that goes while its dialog is open takes the dialog with it: nothing was chosen.
    owner_destroyed_ = g_signal_connect(owner, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                          auto* shown = static_cast<ShownDialog*>(self);
                                          shown->owner_ = nullptr;
                                          shown->finish(DialogOutcome::cancelled());
                                        }),
                                        this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_.get()));
    return true;
  }

 private:
  bool saving() const { return request_.action == GTK_FILE_CHOOSER_ACTION_SAVE; }

  void respond(gint response) {
    if (response != GTK_RESPONSE_ACCEPT) return finish(DialogOutcome::cancelled());
    GRef<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog_.get())));
    char* raw = file ? g_file_get_path(file.get()) : nullptr;
    if (!raw) return finish(DialogOutcome::failed(request_.failure_text));  // not a local file
    std::string path(raw);
    g_free(raw);
    // A name that is not UTF-8 cannot be passed on without changing it.
    if (!g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr))
      return finish(DialogOutcome::failed(request_.failure_text));

    if (saving() && needs_extension(request_, path)) {
      path += request_.extension;
      // The completed name was never confirmed: ask again with it, so nothing is replaced unasked.
      if (exists(path)) return ask_again(path);
    }
    if (request_.action == GTK_FILE_CHOOSER_ACTION_OPEN && !fs::is_regular_file(path)) return ask_again(path);
    if (request_.action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && !is_dir(path)) return ask_again(path);
    finish(DialogOutcome::chosen(std::move(path)));
  }

  void ask_again(const fs::path& path) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_.get());
    gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
    if (saving()) gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_.get()));
  }

  // Gives the answer and lets the dialog go (later, off the signal that may be running).
  void finish(DialogOutcome outcome) {
    answer_->give(std::move(outcome));
    if (finished_) return;
    finished_ = true;
    if (dialog_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog_.get()));
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, this,
        &delete_boxed<ShownDialog>);
  }

  Request request_;
  std::shared_ptr<Answer> answer_;
  GRef<GtkFileChooserNative> dialog_;
  GtkWindow* owner_ = nullptr;
  gulong owner_destroyed_ = 0;
  bool finished_ = false;
};

struct Opening {
  Request request;
  std::shared_ptr<Answer> answer;
  std::function<GtkWindow*()> owner;
};

}  // namespace

DialogOutcome GtkFileDialogs::run(Request request) {
  // On the main thread the wait below would hold up the very loop the dialog needs.
  if (std::this_thread::get_id() == main_thread_) return DialogOutcome::failed(request.failure_text);
  auto answer = std::make_shared<Answer>();
  // A source of the main loop's context, never run in place: whichever thread would take the
  // context here is not the one GTK belongs to.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& opening = *static_cast<Opening*>(data);
        auto* shown = new ShownDialog(std::move(opening.request), opening.answer);
        bool opened = false;
        run_catching_panics([&] { opened = shown->open(opening.owner ? opening.owner() : nullptr); });
        if (!opened) delete shown;  // gives the failure
        return G_SOURCE_REMOVE;
      },
      new Opening{std::move(request), answer, owner_}, &delete_boxed<Opening>);
  return answer->wait();
}

DialogOutcome GtkFileDialogs::pick_diagnostics_save_path(const fs::path& start_folder,
                                                         const std::string& suggested_name) {
  return run({GTK_FILE_CHOOSER_ACTION_SAVE, "Export diagnostics", "_Save", "ZIP files", "*.zip", ".zip", false,
              suggested_name, start_folder, "The diagnostics save dialog could not open. Please try again."});
}

DialogOutcome GtkFileDialogs::pick_export_folder(const fs::path& start_folder) {
  return run({GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose where to save the package", "_Select", nullptr, nullptr,
              nullptr, false, "", start_folder, "The folder picker could not open. You can type the folder instead."});
}

DialogOutcome GtkFileDialogs::being_backup_dialog(const fs::path& start_folder, BeingDialogMode mode,
                                                  const std::string& suggested_name) {
  const bool backup = mode == BeingDialogMode::Backup;
  return run({backup ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
              backup ? "Back up my being" : "Restore my being", backup ? "_Save" : "_Open",
              "Being backup files (*.qov.export)", "*.qov.export", backup ? ".qov.export" : nullptr, true,
              backup ? suggested_name : "", start_folder, "The backup file picker could not open. Please try again."});
}

}  // namespace mirval
