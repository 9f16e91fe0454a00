/*
 * Checks the engine state that is shared behind one lock: which calls it admits, how the guards
 * give back what they took, and what happens once the lock is poisoned. Tests set the flags
 * directly through with(), call the admission functions and then read the state again. Requests
 * are counted, while exclusive work sets two flags; both are undone when the guard ends. The panic
 * test also installs a process-wide hook, which it has to remove before its locals go.
 */
#include "core/engine_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "log/app_log.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

TEST(EngineBaseUrl, ChecksInOrder) {
  auto state = make_engine_state();
  EXPECT_EQ(engine_base_url(*state).error(), "engine not ready");
  // The state is built up step by step and nothing is cleared, so each later answer shows which
  // check comes first: closing before an error, and an error before the handshake.
  state->with([](EngineState& s) { s.handshake = Handshake{8080, "t"}; });
  auto ready = engine_base_url(*state);
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.value().base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(ready.value().token, "t");
  state->with([](EngineState& s) { s.error = "broken"; });
  EXPECT_EQ(engine_base_url(*state).error(), "broken");
  state->with([](EngineState& s) { s.closing = true; });
  EXPECT_EQ(engine_base_url(*state).error(), "engine is closing");
}

TEST(Admission, MatrixOfFlagsAndCounts) {
  // One starting state and what both kinds of admission make of it.
  struct Case {
    const char* name;
    bool closing, busy, being_work;
    std::uint64_t in_flight;
    bool request_admitted, exclusive_admitted;
    bool beyond_limit = false;  // of an admitted request
  };
  // A request is refused only while closing or busy. Exclusive work also needs no request in
  // flight and no other being work. The limit does not refuse a request but marks it: with the
  // limit less one in flight the new request is the last unmarked one, and with the limit in
  // flight it is marked.
  const Case cases[] = {
      {"idle", false, false, false, 0, true, true},
      {"closing", true, false, false, 0, false, false},
      {"update installation (busy alone)", false, true, false, 0, false, false},
      {"being backup or restore", false, true, true, 0, false, false},
      {"a request in flight", false, false, false, 1, true, false},
      {"being work without busy", false, false, true, 0, true, false},
      {"the limit but one in flight", false, false, false, kEngineRequestLimit - 1, true, false, false},
      {"the limit in flight", false, false, false, kEngineRequestLimit, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = make_engine_state();
    const auto set = [&](EngineState& s) {
      s.closing = c.closing;
      s.busy = c.busy;
      s.being_work = c.being_work;
      s.in_flight = c.in_flight;
    };
    // Compares all four fields, so a refused admission that changed any of them is noticed.
    const auto unchanged = [&](EngineState& s) {
      return s.closing == c.closing && s.busy == c.busy && s.being_work == c.being_work && s.in_flight == c.in_flight;
    };
    state->with(set);
    {
      // The guard lives until the end of this block, and the exclusive attempt below must start
      // from the original count.
      auto request = begin_engine_request(state);
      EXPECT_EQ(request.ok(), c.request_admitted);
      if (request) {
        EXPECT_EQ(state->with([](EngineState& s) { return s.in_flight; }), c.in_flight + 1);
        EXPECT_EQ(request.value().beyond_limit(), c.beyond_limit);
      } else {
        EXPECT_EQ(request.error(), "MIRVAL is restarting. Please wait.");
        EXPECT_TRUE(state->with(unchanged));
      }
    }
    EXPECT_TRUE(state->with(unchanged));  // the guard's end gave the count back
    {
      auto exclusive = begin_being_exclusive(state);
      EXPECT_EQ(exclusive.ok(), c.exclusive_admitted);
      if (exclusive) {
        EXPECT_TRUE(state->with([](EngineState& s) { return s.busy && s.being_work; }));
        // Holding the exclusive guard sets busy, which shuts out requests as well.
        EXPECT_EQ(begin_engine_request(state).error(), "MIRVAL is restarting. Please wait.");
      } else {
        EXPECT_EQ(exclusive.error(), "Please wait until your being has finished, then try again.");
      }
    }
    // Holds after a refusal too: a refused attempt must not clear flags that belong to somebody
    // else.
    EXPECT_TRUE(state->with(unchanged));
  }
}

TEST(Admission, GuardsReleaseWhenTheBodyThrowsAndOnlyOnceWhenMoved) {
  auto state = make_engine_state();
  // Both the moved-from guard and its new owner are destroyed during the unwinding. Only one may
  // give the count back, since a second decrement would wrap the unsigned count around instead of
  // leaving 0.
  EXPECT_THROW(
      {
        auto request = begin_engine_request(state);
        auto moved = std::move(request.value());
        EXPECT_EQ(state->with([](EngineState& s) { return s.in_flight; }), 1u);
        throw std::runtime_error("the command failed");
      },
      std::runtime_error);
  EXPECT_EQ(state->with([](EngineState& s) { return s.in_flight; }), 0u);
  EXPECT_THROW(
      {
        auto exclusive = begin_being_exclusive(state);
        throw std::runtime_error("the backup failed");
      },
      std::runtime_error);
  EXPECT_TRUE(state->with([](EngineState& s) { return !s.busy && !s.being_work; }));
  EXPECT_TRUE(begin_being_exclusive(state).ok());
}

TEST(AddWarning, KeepsDistinctTextsInOrder) {
  auto state = make_engine_state();
  // Texts are compared exactly, so "A" and "a" both stay, and a repeated text keeps its first
  // position.
  for (const char* text : {"b", "a", "b", "A", "a"}) add_warning(*state, text);
  EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }), (std::vector<std::string>{"b", "a", "A"}));
}

TEST(BeingDir, UnderTheRoamingFolder) {
  AppPaths paths;
  // Without a roaming folder the result is a relative path.
  EXPECT_EQ(being_dir(paths), "being");
  paths.roaming_dir = "/data/com.mirval.desktop";
  EXPECT_EQ(being_dir(paths), "/data/com.mirval.desktop/being");
}

// A panic while holding the lock poisons it for good: every later taker panics, its task ends at
// its boundary and the hook logs "Application panicked" once per panic.
TEST(StateLock, PoisonedForGoodAndReportedOncePerTask) {
  test::TempHome home;
  AppLog log(home.root());
  std::atomic<int> reports = 0;
  // The hook refers to locals of this test, which is why it is reset to null before they are
  // destroyed.
  set_panic_hook([&] {
    ++reports;
    (void)append_app_log(log, "ERROR", "Application panicked");
  });
  auto state = make_engine_state();
  // The guard has to be taken before the poisoning, because admission itself needs the lock.
  auto request = begin_engine_request(state);
  ASSERT_TRUE(request.ok());

  // False means that the task ended in a panic, which has been reported once by then.
  EXPECT_FALSE(run_catching_panics([&] { state->with([](EngineState&) { throw Panic("a bug"); }); }));
  EXPECT_EQ(reports, 1);

  // A later task panics on the poisoned lock; the guard it held ends during the unwinding.
  EXPECT_FALSE(run_catching_panics([&] {
    // Moving the guard into the task makes it end while the panic unwinds. The count rises only
    // from 1 to 2, so the guard's end adds no report of its own.
    auto held = std::move(request.value());
    (void)begin_engine_request(state);
  }));
  EXPECT_EQ(reports, 2);
  // These calls run outside run_catching_panics, so their exceptions reach the test and are not
  // counted as reports.
  EXPECT_THROW(add_warning(*state, "x"), LockPoisoned);
  EXPECT_THROW((void)engine_base_url(*state), LockPoisoned);

  // A guard ending normally on a poisoned lock cannot throw; it reports the panic itself.
  auto state2 = make_engine_state();
  {
    auto guard = begin_being_exclusive(state2);
    EXPECT_FALSE(run_catching_panics([&] { state2->with([](EngineState&) { throw Panic("a bug"); }); }));
  }
  // Two more than before: one for the task that poisoned the second lock and one for the guard
  // that ended on it.
  EXPECT_EQ(reports, 4);
  set_panic_hook(nullptr);

  const std::string written = test::read_file(log.path());
  std::size_t lines = 0;
  // Searches for level and text together up to the line break, and steps one character on after
  // each match so that the same line is not found again.
  for (std::size_t at = 0; (at = written.find(" ERROR Application panicked\n", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 4u);
}

TEST(StateLock, TakingItTwiceOnOneThreadPanicsInsteadOfHanging) {
  auto state = make_engine_state();
  // The inner call finds the lock held by its own thread and throws. That exception leaves through
  // the outer with(), which poisons the lock for the call below.
  EXPECT_THROW(state->with([&](EngineState&) { add_warning(*state, "inside"); }), Panic);
  EXPECT_THROW(add_warning(*state, "after"), LockPoisoned);
}

}  // namespace
}  // namespace mirval
