// Export diagnostics from the real window: the person presses the shipped page's button, the page
// calls the command through the bridge, the save dialog names the file, and the archive is read back with unzip. The
// engine runs behind the window, so its token is about and must not reach the archive.
#include <stdio.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app_window.hpp"
#include "desktop/context_thread.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/setup_app.hpp"
#include "e2e/webkit_harness.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "support/engine_host.hpp"
#include "support/run_tool.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// The save dialog answered with a path, as a person would type it.
class TypedPathDialogs : public FileDialogs {
 public:
  explicit TypedPathDialogs(fs::path path) : path_(std::move(path)) {}
  DialogOutcome pick_diagnostics_save_path(const fs::path& start, const std::string& name) override {
    asked_in = start;
    suggested = name;
    return DialogOutcome::chosen(path_.string());
  }
  DialogOutcome pick_export_folder(const fs::path&) override { return DialogOutcome::cancelled(); }
  DialogOutcome being_backup_dialog(const fs::path&, BeingDialogMode, const std::string&) override {
    return DialogOutcome::cancelled();
  }
  fs::path asked_in;
  std::string suggested;

 private:
  fs::path path_;
};

TEST(DiagnosticsWindow, ExportsAnArchiveWithTheStartLineAndWithoutTheToken) {
  test::init_gtk_for_tests();
  test::EngineHost host;
  const StartupServices startup{
      .start_engine = [&](const StateRef& s) { return start_engine(host.paths, s); },
      .prune_installer_cache = {},
      .spawn_startup_update_check = {},
  };
  (void)setup_app(host.state, host.paths, packaged_config(), collect_system_facts(), startup);
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 30s));
  const std::string token = host.state->with([](EngineState& s) { return s.handshake->token; });
  ASSERT_GE(token.size(), 16u);

  const fs::path desktop = host.home.root() / "Desktop";
  fs::create_directory(desktop);
  const fs::path archive = desktop / "diagnostics-from-window.zip";
  auto dialogs = std::make_shared<TypedPathDialogs>(archive);
  CommandContext commands;
  commands.state = host.state;
  commands.paths = host.paths;
  commands.dialogs = dialogs;
  commands.find_known_folder = [&](KnownFolder) { return std::optional<fs::path>(desktop); };
  const AppContext context = build_context_on_thread();
  const WindowSlot slot = std::make_shared<std::weak_ptr<ShellWindow>>();
  auto window = std::make_shared<AppWindow>(context, page_command_handler(commands, slot), WindowEvents{});
  *slot = window;
  window->show();
  ASSERT_TRUE(test::wait_for_load(window->web_view()));

  // The person presses "Export diagnostics"; the page says how it went.
  std::string error;
  const std::string answer = test::run_in_page(window->web_view(), R"JS(
    document.getElementById('support-diagnostics').click();
    const result = document.getElementById('support-result'), err = document.getElementById('support-err');
    for (let i = 0; i < 300 && result.textContent !== 'Diagnostics exported.' && !err.textContent; ++i)
      await new Promise((done) => setTimeout(done, 50));
    return result.textContent + '|' + err.textContent;
  )JS",
                                               &error);
  EXPECT_EQ(answer, "Diagnostics exported.|") << error;
  test::spin_for(300ms);  // let the page paint before the picture
  test::save_screenshot("diagnostics-exported");
  EXPECT_EQ(dialogs->asked_in, desktop);
  EXPECT_THAT(dialogs->suggested, testing::MatchesRegex("MIRVAL-diagnostics-[0-9]{8}T[0-9]{6}Z\\.zip"));

  auto [check, code] = test::run_command_output("unzip -t '" + archive.string() + "'");
  EXPECT_EQ(code, 0) << check;
  auto [app_log, shown] = test::run_command_output("unzip -p '" + archive.string() + "' app.log");
  EXPECT_EQ(shown, 0);
  EXPECT_THAT(app_log, testing::ContainsRegex("Z INFO App started; version=0\\.3\\.6; Windows="));
  EXPECT_THAT(app_log, HasSubstr("INFO Application server starting\n"));
  auto [summary, listed] = test::run_command_output("unzip -p '" + archive.string() + "' summary.txt");
  EXPECT_EQ(listed, 0);
  EXPECT_THAT(summary, HasSubstr("App version: 0.3.6\n"));
  EXPECT_THAT(test::read_file(archive), Not(HasSubstr(token)));

  window.reset();
  test::spin_for(200ms);
}

}  // namespace
}  // namespace mirval
