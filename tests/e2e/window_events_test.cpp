// The window's handlers as the program installs them: a close always ends in the window gone and
// the loop quit, also when the state lock is poisoned and the handler panics.
#include <gtest/gtest.h>

#include <atomic>

#include "core/panic.hpp"
#include "core/tasks.hpp"
#include "desktop/window_events.hpp"
#include "e2e/webkit_harness.hpp"
#include "log/app_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

constexpr const char* kPage = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";

enum class Ending { close_request, destroy };

struct Case {
  const char* name;
  bool poisoned;
  Ending ending;
  bool panics;
};

TEST(WindowEvents, EveryCloseEndsTheLoopAndAPanickedHandlerEndsTheProgram) {
  test::init_gtk_for_tests();
  const Case cases[] = {
      {"a close request", false, Ending::close_request, false},
      {"a close request after a holder panicked", true, Ending::close_request, true},
      {"the window destroyed after a holder panicked", true, Ending::destroy, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> reports = 0;
    set_panic_hook([&] { ++reports; });
    const StateRef state = make_engine_state();
    if (c.poisoned) {
      EXPECT_THROW(state->with([](EngineState&) { throw Panic("a bug in a hold"); }), Panic);
    }
    const int before = reports;

    const test::TestAssets assets(kPage);
    const AppContext context = assets.context();
    const WindowSlot slot = std::make_shared<std::weak_ptr<ShellWindow>>();
    bool quit = false;
    const auto panicked = std::make_shared<std::atomic<bool>>(false);
    const auto window = std::make_shared<AppWindow>(context, CommandHandler{},
                                                    program_window_events(
                                                        slot, state, [&] { quit = true; }, panicked));
    *slot = window;
    window->show();

    if (c.ending == Ending::close_request)
      gtk_window_close(window->gtk_window());
    else
      gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
    EXPECT_TRUE(test::spin_until([&] { return quit; }));
    EXPECT_EQ(window->gtk_window(), nullptr);
    EXPECT_EQ(*panicked, c.panics);
    EXPECT_EQ(reports > before, c.panics);
    EXPECT_TRUE(wait_for_tasks(std::chrono::seconds(60)));
    set_panic_hook(nullptr);
  }
}

// A session's end signals the web process too, while the close runs or while a being backup or
// restore holds it back: that end is neither logged nor its page loaded again.
TEST(WindowEvents, AWebProcessThatEndsOnceTheCloseIsUnderWayLeavesThePageAlone) {
  const struct {
    const char* name;
    bool closing;
    bool end_signalled;
    bool handled;
  } cases[] = {
      {"no close", false, false, true},
      {"the close has begun", true, false, false},
      {"an end signal waits for being work", false, true, false},
  };
  const std::string line = "Application error; kind=web_process_crashed; where=web_view";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempHome home;
    const auto log = std::make_shared<AppLog>(home.root());
    const StateRef state = make_engine_state();
    state->with([&](EngineState& s) {
      s.app_log = log;
      s.closing = c.closing;
      s.end_signalled = c.end_signalled;
    });
    const WindowEvents events = program_window_events(
        std::make_shared<std::weak_ptr<ShellWindow>>(), state, [] {}, std::make_shared<std::atomic<bool>>(false));
    EXPECT_EQ(events.page_process_ended(line), c.handled);
    EXPECT_EQ(test::read_file(log->path()).find(line) != std::string::npos, c.handled);
  }
}

}  // namespace
}  // namespace mirval
