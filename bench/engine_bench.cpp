// The shell's added cost on engine requests, against the stand-in engine on loopback:
//   engine_call through the dispatcher vs the same POST sent directly with libcurl (median, p99);
//   converse lines per second forwarded to a counting bridge vs the same stream read directly.
// Prints the ratios at the end. Run on demand: build with -DMIRVAL_BUILD_BENCH=ON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace mirval;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kLinesPerTurn = 2000;

// Counts events and wakes the waiter when a call is answered.
class CountingBridge : public PageBridge {
 public:
  void emit(const std::string&, std::string) override { ++events_; }
  void resolve(CallId, std::string) override { answer(true); }
  void reject(CallId, std::string) override { answer(false); }

  // Waits for the next answer; true when it resolved.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    answered_ = false;
    return ok_;
  }
  std::uint64_t take_events() { return std::exchange(events_, 0); }

 private:
  void answer(bool ok) {
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      ok_ = ok;
    }
    changed_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool ok_ = false;
  std::uint64_t events_ = 0;  // only the answering task writes it before it answers
};

struct Rig {
  test::TempHome home;
  std::unique_ptr<test::StandInEngine> engine;
  std::shared_ptr<CountingBridge> bridge = std::make_shared<CountingBridge>();
  CommandContext context;

  Rig() {
    json lines = json::array();
    for (int i = 0; i < kLinesPerTurn; ++i) lines.push_back({{"t", "token"}, {"text", "word "}});
    engine = std::make_unique<test::StandInEngine>(home.root() / "engine", json{{"converse", {{"lines", lines}}}});
    engine->start();
    if (!engine->wait_for_handshake()) throw std::runtime_error("the stand-in engine did not start");
    context.state = make_engine_state();
    context.bridge = bridge;
    context.state->with([&](EngineState& s) { s.handshake = Handshake{engine->port(), engine->token()}; });
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

std::map<std::string, std::vector<double>> samples;  // per path: seconds per request

template <class F>
void timed(const std::string& name, F&& request) {
  const auto start = Clock::now();
  request();
  samples[name].push_back(std::chrono::duration<double>(Clock::now() - start).count());
}

// Each iteration sends the request both ways, alternating which goes first, so that the load of a
// shared machine falls on both alike.
void BM_EngineCall(benchmark::State& state) {
  auto& r = rig();
  const json args = {{"route", "bench/call"}, {"body", {{"b", 1}, {"a", "x"}}}};
  const std::string url = r.engine->base_url() + "/bench/call";
  const auto through_shell = [&] {
    dispatch_command(r.context, "engine_call", args, 0);
    if (!r.bridge->wait()) state.SkipWithError("engine_call failed");
  };
  const auto direct = [&] {
    if (test::http_request("POST", url, r.engine->token(), R"({"a":"x","b":1})").status != 200)
      state.SkipWithError("direct call failed");
  };
  bool shell_first = true;
  for (auto _ : state) {
    if (shell_first) timed("call_shell", through_shell);
    timed("call_direct", direct);
    if (!shell_first) timed("call_shell", through_shell);
    shell_first = !shell_first;
  }
}

void BM_Converse(benchmark::State& state) {
  auto& r = rig();
  const json args = {{"conversation", "bench"}, {"text", "hi"}};
  const std::string url = r.engine->base_url() + "/converse";
  const auto through_shell = [&] {
    dispatch_command(r.context, "engine_converse", args, 0);
    if (!r.bridge->wait() || r.bridge->take_events() != kLinesPerTurn) state.SkipWithError("converse failed");
  };
  const auto direct = [&] {
    const auto reply =
        test::http_request("POST", url, r.engine->token(), R"({"continue_from":null,"said_id":true,"text":"hi"})");
    if (std::count(reply.body.begin(), reply.body.end(), '\n') != kLinesPerTurn)
      state.SkipWithError("direct stream failed");
  };
  bool shell_first = true;
  for (auto _ : state) {
    if (shell_first) timed("converse_shell", through_shell);
    timed("converse_direct", direct);
    if (!shell_first) timed("converse_shell", through_shell);
    shell_first = !shell_first;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kLinesPerTurn);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

}  // namespace

BENCHMARK(BM_EngineCall)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Converse)->Iterations(40)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& cd = samples["call_shell"];
  const auto& cr = samples["call_direct"];
  if (!cd.empty() && !cr.empty()) {
    std::printf("engine_call median: shell %.1f us, direct %.1f us, ratio %.3f\n", percentile(cd, 0.5) * 1e6,
                percentile(cr, 0.5) * 1e6, percentile(cd, 0.5) / percentile(cr, 0.5));
    std::printf("engine_call p99:    shell %.1f us, direct %.1f us, ratio %.3f\n", percentile(cd, 0.99) * 1e6,
                percentile(cr, 0.99) * 1e6, percentile(cd, 0.99) / percentile(cr, 0.99));
    std::printf("summary engine_call_median_ratio %.3f\n", percentile(cd, 0.5) / percentile(cr, 0.5));
    std::printf("summary engine_call_p99_ratio %.3f\n", percentile(cd, 0.99) / percentile(cr, 0.99));
  }
  const auto& vd = samples["converse_shell"];
  const auto& vr = samples["converse_direct"];
  if (!vd.empty() && !vr.empty()) {
    const double through = kLinesPerTurn / mean(vd), direct = kLinesPerTurn / mean(vr);
    std::printf("converse lines/s:   shell %.0f, direct %.0f, ratio %.3f\n", through, direct, through / direct);
    std::printf("summary converse_lines_per_s %.0f\nsummary converse_ratio %.3f\n", through, through / direct);
  }
  return 0;
}
