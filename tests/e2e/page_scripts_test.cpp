// The real page in the window, under the shell's policy, with the dispatcher and the stand-in
// engine behind it: all four of its scripts run, and WebKit itself reports no policy violation
// and no script error. A script shipped with one byte more than was hashed is blocked alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app_window.hpp"
#include "desktop/page_commands.hpp"
#include "e2e/webkit_harness.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "package/page_scan.hpp"
#include "support/engine_host.hpp"

namespace mirval {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Put into the page before any of its scripts, outside its policy: what WebKit reports of the
// policy (its violation events) and of the scripts (uncaught errors and rejections).
constexpr const char* kCollector = R"JS(
(() => {
  const seen = { violations: [], errors: [] };
  Object.defineProperty(window, '__seen', { value: seen });
  document.addEventListener('securitypolicyviolation', (e) => {
    seen.violations.push(e.violatedDirective + ' ' + e.blockedURI + ' line ' + e.lineNumber);
  }, true);
  window.addEventListener('error', (e) => {
    if (e instanceof ErrorEvent) seen.errors.push(e.message + ' at ' + e.lineno + ':' + e.colno);
  }, true);
  window.addEventListener('unhandledrejection', (e) => seen.errors.push('unhandled rejection: ' + String(e.reason)));
})();
)JS";

// What each script leaves on the page once it has run, and what WebKit collected.
constexpr const char* kLook = R"JS(
  const get = (id) => document.getElementById(id);
  return JSON.stringify({
    main: !get('chat').classList.contains('hidden'),
    machine_check: get('machine-check-speed').textContent,
    backup_and_support: document.documentElement.dataset.beingTransfer === 'false',
    computer_mode: !get('this-computer').classList.contains('hidden'),
    version: get('app-version').textContent,
    violations: window.__seen.violations,
    errors: window.__seen.errors,
  });
)JS";

const char* const kScripts[] = {"main", "machine_check", "backup_and_support", "computer_mode"};

std::string source_page() {
  std::ifstream in(std::string(MIRVAL_SOURCE_DIR) + "/src/index.html", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The page with one blank added at the start of its n-th inline script.
std::string with_script_changed(const std::string& html, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) at = html.find('>', html.find("<script", at)) + 1;
  std::string out = html;
  out.insert(at, " ");
  return out;
}

class PageScripts : public testing::Test {
 protected:
  void SetUp() override {
    test::init_gtk_for_tests();
    // A being that lives here, on a graphics card the engine reports in use, in a mode that was
    // never introduced on this computer: each script has something to say.
    host_.script({{"being", {{"born", true}, {"name", "Ada"}, {"nature", "calm"}}},
                  {"computer", {{"mode", "gpu"}, {"introduced", false}, {"gpu", "in_use"}}}});
    ASSERT_TRUE(start_engine(host_.paths, host_.state).ok());
    ASSERT_TRUE(wait_for_engine_ready(*host_.state, 20s));
  }

  // Opens the window on these assets; closed again at the end of the test.
  void open(const AppContext& context) {
    CommandContext commands;
    commands.state = host_.state;
    commands.paths = host_.paths;
    const WindowSlot slot = std::make_shared<std::weak_ptr<ShellWindow>>();
    window_ = std::make_shared<AppWindow>(context, page_command_handler(commands, slot), WindowEvents{});
    *slot = window_;
    WebKitUserScript* collector = webkit_user_script_new(kCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(window_->web_view()), collector);
    webkit_user_script_unref(collector);
    window_->show();
    ASSERT_TRUE(test::wait_for_load(window_->web_view()));
  }

  void close() {
    if (!window_) return;
    window_->destroy();
    test::spin_for(200ms);
    window_.reset();
  }
  void TearDown() override { close(); }

  std::string run(const std::string& body) { return test::run_in_page(window_->web_view(), body); }

  // Waits until every script but `blocked` has shown that it ran, and none more; the last look.
  json look_when_run(std::size_t blocked = std::size(kScripts)) {
    json look;
    test::spin_until(
        [&] {
          look = json::parse(run(kLook), nullptr, false);
          if (look.is_discarded()) return false;
          for (std::size_t i = 0; i < std::size(kScripts); ++i)
            if (ran(look, kScripts[i]) != (i != blocked)) return false;
          return true;
        },
        30s);
    return look;
  }

  static bool ran(const json& look, const char* script) {
    const json& mark = look[script];
    return mark.is_string() ? !mark.get<std::string>().empty() : mark.is_boolean() && mark.get<bool>();
  }

  test::EngineHost host_;
  std::shared_ptr<AppWindow> window_;
};

TEST_F(PageScripts, AllFourRunUnderTheShellsPolicyWithNothingReported) {
  const AppContext context = generated_context();
  open(context);
  json look = look_when_run();
  // The backup part meets a shell command that is not built yet and says its own sentence.
  run("document.getElementById('support-diagnostics').click(); return 1;");
  const auto support_err = [&] { return run("return document.getElementById('support-err').textContent;"); };
  test::spin_until([&] { return !support_err().empty(); }, 10s);
  test::save_screenshot("page-scripts");
  look = json::parse(run(kLook));

  EXPECT_EQ(look["main"], true) << look;
  EXPECT_EQ(look["machine_check"],
            "Running on your graphics card (Stand-in Graphics 600) - answers take a second or two.");
  EXPECT_EQ(look["backup_and_support"], true);
  EXPECT_EQ(look["computer_mode"], true);
  EXPECT_EQ(look["version"], context.config.version);  // release_info is not built yet: the bridge's version
  EXPECT_EQ(support_err(), "Diagnostics could not be exported. Try again.");
  EXPECT_EQ(look["violations"], json::array());
  EXPECT_EQ(look["errors"], json::array());
}

TEST_F(PageScripts, AScriptChangedAfterHashingIsBlockedAloneAndReported) {
  const std::string page = source_page();
  ASSERT_EQ(inline_scripts(page).value().size(), std::size(kScripts));
  for (std::size_t n = 0; n < std::size(kScripts); ++n) {
    SCOPED_TRACE(kScripts[n]);
    const test::TestAssets assets(page, with_script_changed(page, n));
    const AppContext context = assets.context();
    open(context);
    const json look = look_when_run(n);
    test::save_screenshot(std::string("page-scripts-blocked-") + kScripts[n]);
    close();
    for (std::size_t i = 0; i < std::size(kScripts); ++i) EXPECT_EQ(ran(look, kScripts[i]), i != n) << kScripts[i];
    ASSERT_EQ(look["violations"].size(), 1u) << look;
    EXPECT_TRUE(look["violations"][0].get<std::string>().starts_with("script-src")) << look;
    EXPECT_EQ(look["errors"], json::array()) << look;
  }
}

}  // namespace
}  // namespace mirval
