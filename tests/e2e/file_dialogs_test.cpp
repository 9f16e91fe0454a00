// The real native dialogs under Xvfb, answered through the keyboard as a person would: the
// location typed in, Return or Escape.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/gtk_file_dialogs.hpp"
#include "e2e/program_harness.hpp"
#include "e2e/webkit_harness.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What one person does in a dialog, key by key, once it is in front.
struct Steps {
  std::string title;
  std::vector<std::vector<std::string>> commands;  // xdotool argument lists
};

std::vector<std::string> type(const std::string& text) { return {"type", "--delay", "20", text}; }
std::vector<std::string> key(const std::string& name) { return {"key", name}; }

class FileDialogs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(openbox.managing());
    test::init_gtk_for_tests();
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, "Owner");
    gtk_window_set_default_size(window_, 400, 300);
    gtk_widget_show_all(GTK_WIDGET(window_));
    fs::create_directories(documents);
  }
  void TearDown() override { gtk_widget_destroy(GTK_WIDGET(window_)); }

  // Opens a dialog from a task, as a command does, and plays the person's part in it.
  DialogOutcome answer(const std::function<DialogOutcome(GtkFileDialogs&)>& open, const std::vector<Steps>& person) {
    auto task = std::async(std::launch::async, [&] { return open(dialogs); });
    // What the person did is judged by the answer alone: a last key may find the dialog gone.
    std::thread driver([&] {
      for (const auto& steps : person) test::act_in_window(steps.title, steps.commands);
    });
    const bool answered = test::spin_until([&] { return task.wait_for(0s) == std::future_status::ready; }, 120s);
    driver.join();
    if (!answered) {
      ADD_FAILURE() << "the dialog did not answer";
      // The task cannot be left behind with its dialog open: close the dialog, or end the run.
      for (const auto& steps : person) test::act_in_window(steps.title, {key("Escape")});
      if (!test::spin_until([&] { return task.wait_for(0s) == std::future_status::ready; }, 10s)) std::abort();
      return DialogOutcome::failed("no answer");
    }
    return task.get();
  }

  test::Openbox openbox;
  test::TempHome home;
  fs::path documents = home.root() / "Documents";
  GtkWindow* window_ = nullptr;
  GtkFileDialogs dialogs{[this] { return window_; }};
};

TEST_F(FileDialogs, SaveDialogsCompleteTheExtensionAndAskAgainRatherThanReplace) {
  const struct {
    const char* title;
    const char* extension;
    bool strict;  // every name gets the extension, not only one without any
    std::function<DialogOutcome(GtkFileDialogs&, const fs::path&)> open;
  } saves[] = {
      {"Back up my being", ".qov.export", true,
       [](GtkFileDialogs& d, const fs::path& start) {
         return d.being_backup_dialog(start, BeingDialogMode::Backup, "MIRVAL-being-20231114-2213.qov.export");
       }},
      {"Export diagnostics", ".zip", false,
       [](GtkFileDialogs& d, const fs::path& start) {
         return d.pick_diagnostics_save_path(start, "MIRVAL-diagnostics-20231114T221320Z.zip");
       }},
  };
  for (const auto& save : saves) {
    SCOPED_TRACE(save.title);
    const fs::path typed = documents / (std::string("fresh-") + save.extension[1]);
    auto chosen = answer([&](GtkFileDialogs& d) { return save.open(d, documents); },
                         {{save.title, {key("ctrl+a"), type(typed.string()), key("Return")}}});
    ASSERT_EQ(chosen.kind, DialogOutcome::Kind::Chosen) << chosen.text;
    EXPECT_EQ(chosen.text, typed.string() + save.extension);

    // The completed name exists: the dialog comes back with it instead of replacing it.
    const fs::path taken = documents / (std::string("taken-") + save.extension[1]);
    test::write_file(taken.string() + save.extension, "keep me");
    auto again =
        answer([&](GtkFileDialogs& d) { return save.open(d, documents); },
               {{save.title, {key("ctrl+a"), type(taken.string()), key("Return")}}, {save.title, {key("Escape")}}});
    EXPECT_EQ(again.kind, DialogOutcome::Kind::Cancelled) << again.text;
    EXPECT_EQ(test::read_file(taken.string() + save.extension), "keep me");

    // A name with another extension: the backup's strict type still gets its own, the
    // diagnostics archive's name is returned as typed.
    const fs::path other = documents / (std::string("other-") + save.extension[1] + ".txt");
    auto typed_other = answer([&](GtkFileDialogs& d) { return save.open(d, documents); },
                              {{save.title, {key("ctrl+a"), type(other.string()), key("Return")}}});
    ASSERT_EQ(typed_other.kind, DialogOutcome::Kind::Chosen) << typed_other.text;
    EXPECT_EQ(typed_other.text, other.string() + (save.strict ? save.extension : ""));
  }
}

TEST_F(FileDialogs, TheRestoreDialogAndTheFolderPickerReturnWhatWasTyped) {
  const fs::path backup = documents / "chosen.qov.export";
  test::write_file(backup, "x");
  auto restore =
      answer([&](GtkFileDialogs& d) { return d.being_backup_dialog(documents, BeingDialogMode::Restore, ""); },
             {{"Restore my being", {key("ctrl+l"), type(backup.string()), key("Return")}}});
  EXPECT_EQ(restore.kind, DialogOutcome::Kind::Chosen) << restore.text;
  EXPECT_EQ(restore.text, backup.string());

  const fs::path folder = documents / "Exports";
  fs::create_directories(folder);
  // Return may first take the folder's completion and open it; the next Return then picks it.
  const std::string picker = "Choose where to save the package";
  auto picked = answer([&](GtkFileDialogs& d) { return d.pick_export_folder(documents); },
                       {{picker,
                         {key("ctrl+l"),
                          type(folder.string()),
                          key("Return"),
                          {"sleep", "1", "search", "--onlyvisible", "--name", "^" + picker + "$", "windowactivate",
                           "--sync", "key", "Return"}}}});
  EXPECT_EQ(picked.kind, DialogOutcome::Kind::Chosen) << picked.text;
  EXPECT_EQ(picked.text, folder.string());

  auto cancelled = answer([&](GtkFileDialogs& d) { return d.pick_export_folder(documents); },
                          {{"Choose where to save the package", {key("Escape")}}});
  EXPECT_EQ(cancelled.kind, DialogOutcome::Kind::Cancelled);
}

TEST_F(FileDialogs, AMissingStartFolderFailsWithoutADialog) {
  const fs::path missing = home.root() / "gone";
  auto failed =
      answer([&](GtkFileDialogs& d) { return d.being_backup_dialog(missing, BeingDialogMode::Restore, ""); }, {});
  EXPECT_EQ(failed.kind, DialogOutcome::Kind::Failed);
  EXPECT_EQ(failed.text, "The backup file picker could not open. Please try again.");
  failed = answer([&](GtkFileDialogs& d) { return d.pick_export_folder(missing); }, {});
  EXPECT_EQ(failed.text, "The folder picker could not open. You can type the folder instead.");
  failed = answer([&](GtkFileDialogs& d) { return d.pick_diagnostics_save_path(missing, "x.zip"); }, {});
  EXPECT_EQ(failed.text, "The diagnostics save dialog could not open. Please try again.");
  // On the main thread the dialog could never be answered.
  EXPECT_EQ(dialogs.pick_export_folder(documents).kind, DialogOutcome::Kind::Failed);
}

}  // namespace
}  // namespace mirval
