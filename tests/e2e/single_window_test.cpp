// The real program under Xvfb and openbox: one window per sign-in.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <memory>
#include <set>
#include <string>

#include "e2e/program_harness.hpp"
#include "support/page_probe_client.hpp"
#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kDuplicateText =
    "MIRVAL is already open in another window. Close this window and use the other one.";
constexpr const char* kOtherWindowBeingText =
    "MIRVAL is already open in another window. Use that window to back up or restore your being.";

// One started copy of the test-only program, with a page probe of its own.
struct Copy {
  Copy(const test::TempHome& home, const std::string& name)
      : probe(home.root() / ("page-probe-" + name)),
        process({test::program_under_test_path().string(), "--page-probe", probe.string()}) {}

  // The body of an async function run in its page; what it returned, or empty.
  std::string in_page(const std::string& body) const {
    auto asked = test::ask_page_probe(probe, body);
    return asked ? asked.value() : std::string();
  }
  // One command through its page's bridge: the value, or {"rejected": text}.
  json invoke(const std::string& command, const json& args = json::object()) const {
    const std::string text =
        in_page("try { return JSON.stringify(await window.__MIRVAL__.invoke(" + json(command).dump() + ", " +
                args.dump() + ")); } catch (e) { return JSON.stringify({rejected: e}); }");
    return json::parse(text, nullptr, false);
  }
  json engine_call(const std::string& route, const json& body = json::object()) const {
    return invoke("engine_call", {{"route", route}, {"body", body}});
  }
  // Presses one of the page's buttons as the page's own handlers take it; the text the page
  // then shows in `shown_in` once it holds anything.
  std::string press(const std::string& button, const std::string& shown_in) const {
    in_page("document.getElementById(" + json(button).dump() + ").click(); return 'pressed';");
    std::string text;
    test::eventually(
        [&] {
          return !(text = in_page("return document.getElementById(" + json(shown_in).dump() + ").textContent;"))
                      .empty();
        },
        60s);
    return text;
  }

  fs::path probe;
  test::Process process;
};

TEST(SingleWindow, SecondStartRestoresTheFirstWindowAndEndsQuietly) {
  test::TempHome home;
  test::Openbox openbox;
  ASSERT_TRUE(openbox.managing());
  test::XView x;
  test::turn_off_update_check(home);

  test::Process first({test::program_path().string()});
  auto window = x.wait_for("MIRVAL");
  ASSERT_TRUE(window) << "the first copy's window did not appear";
  EXPECT_EQ(x.size(*window), std::make_pair(900, 640));
  test::save_screen("single-window-first");

  // Until its engine is ready and its page has marked this version as seen, the first copy still
  // writes to its own files (its start-up update check is off and writes nothing).
  const auto log = home.state_home() / "com.mirval.desktop/app.log";
  const auto logged = [&](const std::string& line) {
    return test::eventually([&] { return test::read_file(log).find(line) != std::string::npos; }, 60s);
  };
  ASSERT_TRUE(logged("Application server ready"));
  ASSERT_TRUE(test::eventually(
      [&] { return std::filesystem::exists(home.data_home() / "com.mirval.desktop/seen-version.txt"); }, 60s));

  test::Process minimise({"xdotool", "windowminimize", std::to_string(*window)});
  ASSERT_EQ(minimise.wait_exit(10s), 0);
  ASSERT_TRUE(test::eventually([&] { return x.iconified(*window); }));
  const auto data = [&] {
    return std::make_pair(test::snapshot_tree(home.state_home() / "com.mirval.desktop"),
                          test::snapshot_tree(home.data_home() / "com.mirval.desktop"));
  };
  const auto before = data();

  test::Process second({test::program_path().string()});
  EXPECT_EQ(second.wait_exit(30s), 0);
  EXPECT_TRUE(test::eventually([&] { return !x.iconified(*window) && x.viewable(*window); }))
      << "the first window was not restored";
  EXPECT_EQ(data(), before) << "the second start touched the first copy's files";
  EXPECT_TRUE(first.running());
  EXPECT_NE(test::read_file(log).find("App started"), std::string::npos);
  test::save_screen("single-window-restored");

  // Closing the window ends the program.
  x.request_close(*window);
  EXPECT_EQ(first.wait_exit(60s), 0);
}

// Two starts at once, as a double click on the icon makes them: the second finds no window yet and
// opens its own, whose engine finds the being served by the first one's. That window does no being
// work: asked for a backup or a restore, it opens no dialog, runs nothing and says why, and the
// first window's being keeps all it had and takes more.
TEST(SingleWindow, OfTwoStartsAtOnceTheSecondWindowLeavesTheFirstWindowsBeingAlone) {
  test::StandInRig rig;
  test::Openbox openbox;
  ASSERT_TRUE(openbox.managing());
  test::XView x;
  test::turn_off_update_check(rig.home);
  std::array<std::unique_ptr<Copy>, 2> copies;
  copies[0] = std::make_unique<Copy>(rig.home, "a");
  copies[1] = std::make_unique<Copy>(rig.home, "b");

  // One serves, the other shows that another window is open; which is which is the race's.
  const Copy* serving = nullptr;
  const Copy* second = nullptr;
  ASSERT_TRUE(test::eventually(
      [&] {
        for (std::size_t i = 0; i < 2; ++i) {
          const json mine = copies[i]->invoke("engine_status"), other = copies[1 - i]->invoke("engine_status");
          if (mine.is_object() && mine["ready"] == true && other.is_object() && other["error"] == kDuplicateText) {
            serving = copies[i].get();
            second = copies[1 - i].get();
            return true;
          }
        }
        return false;
      },
      90s))
      << "not one serving window and one that another window is open";
  ASSERT_TRUE(test::eventually([&] {
    return second->in_page("return String(document.body.innerText.includes(" + json(kDuplicateText).dump() + "));") ==
           "true";
  }));
  test::save_screen("single-window-two-starts");

  ASSERT_EQ(serving->engine_call("/birth", {{"name", "Ada"}, {"nature", "calm"}})["name"], "Ada");
  ASSERT_EQ(serving->engine_call("/perceive", {{"kind", "text"}, {"text", "the first"}}), json({{"ok", true}}));
  // A real backup of the being as it was then: restored, it would take what came after.
  const fs::path being = rig.home.data_home() / "com.mirval.desktop/being/dozize.qov";
  const fs::path backup = rig.home.root() / "then.qov.export";
  fs::copy_file(being, backup);
  ASSERT_EQ(serving->engine_call("/perceive", {{"kind", "text"}, {"text", "the second"}}), json({{"ok", true}}));

  // The person asks the second window, from Settings, to back up and to restore.
  ASSERT_EQ(second->in_page("document.getElementById('settings-toggle').click(); return 'opened';"), "opened");
  EXPECT_EQ(second->press("support-backup", "support-err"), std::string("Backup not saved: ") + kOtherWindowBeingText);
  EXPECT_FALSE(x.find("Back up my being")) << "the save dialog opened";
  EXPECT_EQ(second->press("support-restore", "support-err"),
            std::string("Could not open the backup file: ") + kOtherWindowBeingText);
  EXPECT_FALSE(x.find("Restore my being")) << "the open dialog opened";
  test::save_screen("single-window-second-refuses");
  // The restore itself, with a backup at hand, as the page would ask once a file was chosen.
  EXPECT_EQ(second->invoke("restore_being", {{"path", backup.string()}}), json({{"rejected", kOtherWindowBeingText}}));

  for (const auto& r : rig.records()) {
    if (r["kind"] == "argv") {
      EXPECT_NE(r["argv"][0], "--being-backup-action") << r.dump();
    } else if (r["kind"] == "request") {
      EXPECT_NE(r["path"], "/shutdown") << "an engine was asked to stop";
    }
  }
  EXPECT_FALSE(fs::exists(being.parent_path().parent_path() / "being-before-restore"));
  const auto memories = [&] {
    const json top = serving->engine_call("/memory/top");
    std::set<std::string> out;
    for (const auto& e : top["episodes"]) out.insert(e["text"].get<std::string>());
    return out;
  };
  EXPECT_EQ(memories(), (std::set<std::string>{"the first", "the second"}));
  ASSERT_EQ(serving->engine_call("/perceive", {{"kind", "text"}, {"text", "the third"}}), json({{"ok", true}}));
  EXPECT_EQ(memories(), (std::set<std::string>{"the first", "the second", "the third"}));

  // Each closes as a session's end asks it to.
  for (auto& copy : copies) {
    ASSERT_EQ(::kill(copy->process.pid(), SIGTERM), 0);
    EXPECT_EQ(copy->process.wait_exit(60s), 0);
  }
  const json after = test::being_in(being);
  std::set<std::string> kept;
  for (const auto& m : after["memories"]) kept.insert(m.get<std::string>());
  EXPECT_EQ(kept, (std::set<std::string>{"the first", "the second", "the third"}));
}

}  // namespace
}  // namespace mirval
