// Many threads logging while others take and release the guards: no line is lost or torn, the
// rotation in the middle keeps every line, and the state's invariants hold throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/engine_state.hpp"
#include "log/app_log.hpp"
#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

TEST(Concurrency, LoggingBesideGuardsNeitherTearsLinesNorBreaksInvariants) {
  constexpr int kWriters = 6, kLinesEach = 400, kGuardThreads = 4;
  test::TempHome home;
  auto log = std::make_shared<AppLog>(home.root());
  // Nearly full, so that a rotation happens while the writers run.
  const std::string prefill = std::string(kAppLogLimit - 20000, 'x') + "\n";
  test::write_file(log->path(), prefill);
  auto state = make_engine_state();
  state->with([&](EngineState& s) { s.app_log = log; });

  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i)
        write_app_log(*state, i % 2 ? "WARN" : "INFO",
                      "Local model server ready; time to ready ms=" + std::to_string(t * 100000 + i));
    });
  }
  std::vector<std::thread> guards;
  for (int t = 0; t < kGuardThreads; ++t) {
    guards.emplace_back([&, t] {
      while (!stop) {
        if (t % 2) {
          auto g = begin_being_exclusive(state);
        } else {
          auto g = begin_engine_request(state);
          add_warning(*state, "warning " + std::to_string(t));
        }
        state->with([](EngineState& s) { EXPECT_TRUE(!s.being_work || s.busy); });
      }
    });
  }
  for (auto& t : threads) t.join();
  stop = true;
  for (auto& t : guards) t.join();

  EXPECT_TRUE(state->with([](EngineState& s) { return s.in_flight == 0 && !s.busy && !s.being_work; }));
  EXPECT_EQ(state->with([](EngineState& s) { return s.warnings.size(); }), 2u);

  const std::string rotated = test::read_file(home.root() / "app.log.1");
  ASSERT_TRUE(rotated.starts_with(prefill)) << "one rotation was expected";
  const std::string lines = rotated.substr(prefill.size()) + test::read_file(log->path());
  std::set<std::string> seen;
  std::size_t count = 0;
  for (std::size_t start = 0, lf; (lf = lines.find('\n', start)) != std::string::npos; start = lf + 1, ++count) {
    auto groups = test::captures(test::LOG_LINE_PATTERN, std::string_view(lines).substr(start, lf - start));
    ASSERT_TRUE(groups) << lines.substr(start, lf - start);
    seen.insert(std::string((*groups)[2]));
  }
  EXPECT_EQ(count, std::size_t{kWriters * kLinesEach});
  EXPECT_EQ(seen.size(), count);
  EXPECT_FALSE(fs::exists(home.root() / "app.log.2"));
}

}  // namespace
}  // namespace mirval
