// Export diagnostics from the real window: the person presses the shipped page's button, the page
// calls the command through the bridge, the person names the file in the real save dialog, and the
// archive is read back with unzip and Python's zipfile. The engine runs behind the window, so its
// token is about and must not reach the archive.
#include <stdio.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app_window.hpp"
#include "desktop/context_thread.hpp"
#include "desktop/gtk_file_dialogs.hpp"
#include "desktop/page_commands.hpp"
#include "desktop/setup_app.hpp"
#include "e2e/program_harness.hpp"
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

TEST(DiagnosticsWindow, ExportsAnArchiveWithTheStartLineAndWithoutTheToken) {
  test::Openbox openbox;
  ASSERT_TRUE(openbox.managing());
  test::init_gtk_for_tests();
  test::EngineHost host;
  const StartupServices startup{
      .start_engine = [&](const StateRef& s) { return start_engine(host.paths, s); },
      .prune_installer_cache_and_stale_installers = {},
      .spawn_startup_update_check = {},
  };
  (void)setup_app(host.state, host.paths, packaged_config(), collect_system_facts(), startup);
  ASSERT_TRUE(wait_for_engine_ready(*host.state, 120s));
  const std::string token = host.state->with([](EngineState& s) { return s.handshake->token; });
  ASSERT_GE(token.size(), 16u);

  const fs::path desktop = host.home.root() / "Desktop";
  fs::create_directory(desktop);
  std::shared_ptr<AppWindow> window;
  CommandContext commands;
  commands.state = host.state;
  commands.paths = host.paths;
  commands.dialogs =
      std::make_shared<GtkFileDialogs>([&]() -> GtkWindow* { return window ? window->gtk_window() : nullptr; });
  commands.find_known_folder = [&](KnownFolder) { return std::optional<fs::path>(desktop); };
  const AppContext context = build_context_on_thread();
  const WindowSlot slot = std::make_shared<std::weak_ptr<ShellWindow>>();
  window = std::make_shared<AppWindow>(context, page_command_handler(commands, slot), WindowEvents{});
  *slot = window;
  window->show();
  ASSERT_TRUE(test::wait_for_load(window->web_view()));

  // The person presses "Export diagnostics"; the save dialog opens on the Desktop, where the
  // person types a name of their own without the extension, which the dialog adds. The page says
  // how it went.
  const fs::path archive = desktop / "diagnostics-from-window.zip";
  std::string error, answer;
  {
    test::Person person("Export diagnostics",
                        {{"key", "ctrl+a"}, {"type", "--delay", "20", "diagnostics-from-window"}, {"key", "Return"}});
    answer = test::run_in_page(window->web_view(), R"JS(
      document.getElementById('support-diagnostics').click();
      const result = document.getElementById('support-result'), err = document.getElementById('support-err');
      for (let i = 0; i < 4000 && result.textContent !== 'Diagnostics exported.' && !err.textContent; ++i)
        await new Promise((done) => setTimeout(done, 50));
      return result.textContent + '|' + err.textContent;
    )JS",
                               &error, 240s);
    EXPECT_TRUE(person.done());
  }
  if (answer != "Diagnostics exported.|") {
    // A dialog left open would keep the command's task waiting past the window.
    test::act_in_window("Export diagnostics", {{"key", "Escape"}});
    FAIL() << answer << error;
  }
  test::spin_for(300ms);  // let the page paint before the picture
  test::save_screenshot("diagnostics-exported");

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

  // Another ZIP reader agrees: the entries in their order, each one whole, the token in none.
  auto [entries, read] = test::run_command_output(
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "assert not any(sys.argv[2].encode() in z.read(n) for n in z.namelist())\n"
      "print(\" \".join(z.namelist()))' '" +
      archive.string() + "' '" + token + "'");
  EXPECT_EQ(read, 0) << entries;
  EXPECT_EQ(entries, "app.log summary.txt\n");

  // A name with an extension of its own is kept as typed, so the export refuses it and logs that.
  EXPECT_THAT(host.log_lines(), Not(testing::Contains("ERROR Diagnostics export failed")));
  {
    test::Person person("Export diagnostics",
                        {{"key", "ctrl+a"}, {"type", "--delay", "20", "report.txt"}, {"key", "Return"}});
    answer = test::run_in_page(window->web_view(), R"JS(
      try { return 'resolved ' + JSON.stringify(await window.__MIRVAL__.invoke('export_diagnostics', {})); }
      catch (e) { return 'rejected ' + e; }
    )JS",
                               &error, 240s);
    EXPECT_TRUE(person.done());
  }
  EXPECT_EQ(answer, "rejected Choose a filename ending in .zip.") << error;
  EXPECT_FALSE(fs::exists(desktop / "report.txt"));
  EXPECT_FALSE(fs::exists(desktop / "report.txt.zip"));
  EXPECT_THAT(host.log_lines(), testing::Contains("ERROR Diagnostics export failed"));

  window.reset();
  test::spin_for(200ms);
}

}  // namespace
}  // namespace mirval
