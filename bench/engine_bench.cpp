// The shell's added cost on engine requests, against the stand-in engine on loopback:
//   engine_call through the dispatcher vs the same POST sent directly with libcurl (median, p99);
//   64 and 256 engine_call at once vs as many POSTs on one libcurl multi handle (batch wall, and
//   each call's latency), against a loopback server of the bench's own that answers at once;
//   converse lines per second forwarded to a counting bridge vs the same stream read directly;
//   engine_call one at a time while a 50 MB conversation stream runs at full speed vs with none;
//   1,000 engine_call to routes that never answer: the threads and descriptors of the process;
//   20,000 engine_call, 255 in flight, to an engine whose listen queue overflows: the calls that failed.
// Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/commands.hpp"
#include "quick_engine.hpp"
#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace mirval;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kLinesPerTurn = 2000;
constexpr std::size_t kLongStreamBytes = 50'000'000;

// Counts events and wakes the waiter when a call is answered.
class CountingBridge : public PageBridge {
 public:
  void emit(const std::string&, std::string) override { ++events_; }
  void resolve(CallId call, std::string) override { answer(call, true); }
  void reject(CallId call, std::string text) override {
    {
      std::lock_guard lock(mutex_);
      ++rejections_[text];
      rejection_ = std::move(text);
    }
    answer(call, false);
  }

  // Waits for the next answer of calls made one at a time; true when it resolved.
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_ > 0; });
    --answered_;
    resolved_ = 0;  // counted for the batches of wait_all only
    return ok_;
  }
  // The text of the latest rejection, to say why a call failed.
  std::string rejection() {
    std::lock_guard lock(mutex_);
    return rejection_;
  }
  // Waits for `count` answers; how many of them resolved.
  std::size_t wait_all(std::size_t count) {
    std::unique_lock lock(mutex_);
    awaited_ = count;
    changed_.wait(lock, [&] { return answered_ >= count; });
    answered_ -= count;
    awaited_ = 1;
    return std::exchange(resolved_, 0);
  }
  // When each call was answered, by its id; kept from the last clear.
  std::vector<Clock::time_point> answer_times(std::size_t calls) {
    std::lock_guard lock(mutex_);
    times_.resize(calls + 1);
    return times_;
  }
  void clear_times(std::size_t calls) {
    std::lock_guard lock(mutex_);
    times_.assign(calls + 1, {});
  }
  std::uint64_t take_events() { return std::exchange(events_, 0); }
  // Every rejection's text since the last take, with how many calls it answered.
  std::map<std::string, std::size_t> take_rejections() {
    std::lock_guard lock(mutex_);
    return std::exchange(rejections_, {});
  }

 private:
  // Wakes the waiter only when what it waits for is there, as the page's bridge wakes the main
  // loop once for a burst of answers.
  void answer(CallId call, bool ok) {
    const auto now = Clock::now();
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      ++answered_;
      ok_ = ok;
      if (ok) ++resolved_;
      if (call < times_.size()) times_[call] = now;
      wake = answered_ >= awaited_;
    }
    if (wake) changed_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t answered_ = 0;
  std::size_t resolved_ = 0;
  std::size_t awaited_ = 1;
  bool ok_ = false;
  std::vector<Clock::time_point> times_;
  std::string rejection_;
  std::map<std::string, std::size_t> rejections_;
  std::uint64_t events_ = 0;  // only the answering task writes it before it answers
};

struct Rig {
  test::TempHome home;
  std::unique_ptr<test::StandInEngine> engine;
  std::shared_ptr<CountingBridge> bridge = std::make_shared<CountingBridge>();
  CommandContext context;
  // The calls at once go to an engine that answers at once, so that the figures are the shell's.
  bench::QuickEngine quick;
  CommandContext quick_context;

  Rig() {
    json lines = json::array();
    for (int i = 0; i < kLinesPerTurn; ++i) lines.push_back({{"t", "token"}, {"text", "word "}});
    engine = std::make_unique<test::StandInEngine>(home.root() / "engine", json{{"converse", {{"lines", lines}}}});
    engine->start();
    if (!engine->wait_for_handshake()) throw std::runtime_error("the stand-in engine did not start");
    context.state = make_engine_state();
    context.bridge = bridge;
    context.state->with([&](EngineState& s) { s.handshake = Handshake{engine->port(), engine->token()}; });
    quick_context.state = make_engine_state();
    quick_context.bridge = bridge;
    quick_context.state->with([&](EngineState& s) { s.handshake = Handshake{quick.port(), "quick"}; });
  }
};

Rig& rig() {
  static Rig instance;
  return instance;
}

std::map<std::string, std::vector<double>> samples;  // per path: seconds per request

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (const double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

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
    if (!r.bridge->wait()) state.SkipWithError(("engine_call failed: " + r.bridge->rejection()).c_str());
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

// `count` POSTs on one multi handle, all at once; when each ended, from the batch's start. False
// when one failed.
bool direct_batch(const std::string& url, const std::string& token, std::size_t count, std::vector<double>& ends) {
  const std::string authorization = "Authorization: Bearer " + token;
  const std::string body = R"({"a":"x","b":1})";
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const auto discard = +[](char*, std::size_t size, std::size_t n, void*) { return size * n; };
  CURLM* multi = curl_multi_init();
  std::vector<CURL*> easies;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
    curl_multi_add_handle(multi, h);
    easies.push_back(h);
  }
  ends.assign(count, 0);
  bool ok = true;
  for (int running = 1; running > 0;) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      long status = 0;
      curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
      ok = ok && m->data.result == CURLE_OK && status == 200;
      char* index = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &index);
      ends[reinterpret_cast<std::size_t>(index)] = seconds(Clock::now() - start);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  for (CURL* h : easies) {
    curl_multi_remove_handle(multi, h);
    curl_easy_cleanup(h);
  }
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return ok;
}

// `count` engine_call dispatched at once; when each was answered, from the batch's start.
bool shell_batch(Rig& r, const json& args, std::size_t count, std::vector<double>& ends) {
  r.bridge->clear_times(count);
  const auto start = Clock::now();
  for (std::size_t i = 1; i <= count; ++i) dispatch_command(r.quick_context, "engine_call", args, i);
  const bool ok = r.bridge->wait_all(count) == count;
  const auto times = r.bridge->answer_times(count);
  ends.clear();
  for (std::size_t i = 1; i <= count; ++i) ends.push_back(seconds(times[i] - start));
  return ok;
}

// Both ways in turn, alternating which goes first; samples of the batch's wall time and of the
// mean latency of its calls.
void BM_CallsAtOnce(benchmark::State& state) {
  auto& r = rig();
  const auto count = static_cast<std::size_t>(state.range(0));
  const json args = {{"route", "bench/call"}, {"body", {{"b", 1}, {"a", "x"}}}};
  const std::string url = r.quick.base_url() + "/bench/call";
  const std::string name = "at_once_" + std::to_string(count);
  std::vector<double> ends;
  const auto note = [&](const std::string& path) {
    samples[name + "_wall_" + path].push_back(*std::max_element(ends.begin(), ends.end()));
    samples[name + "_latency_" + path].push_back(mean(ends));
  };
  bool shell_first = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == shell_first) {
        if (!shell_batch(r, args, count, ends))
          state.SkipWithError(("engine_call failed: " + r.bridge->rejection()).c_str());
        note("shell");
      } else {
        if (!direct_batch(url, "quick", count, ends)) state.SkipWithError("direct batch failed");
        note("direct");
      }
    }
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

// Ends a conversation stream's turn: counts nothing, only tells when the answer came.
class StreamEndBridge : public PageBridge {
 public:
  void emit(const std::string&, std::string) override {}
  void resolve(CallId, std::string) override { ended_ = true; }
  void reject(CallId, std::string text) override {
    failure_ = std::move(text);
    ended_ = true;
  }
  bool ended() const { return ended_; }
  const std::string& failure() const { return failure_; }  // read once ended

 private:
  std::atomic<bool> ended_{false};
  std::string failure_;
};

// About kLongStreamBytes of small token lines, in chunks of 64 KiB.
json long_stream_chunks() {
  const std::string one = R"({"t":"token","text":"word "})"
                          "\n";
  json chunks = json::array();
  std::string chunk;
  for (std::size_t sent = 0; sent < kLongStreamBytes; sent += one.size()) {
    chunk += one;
    if (chunk.size() + one.size() > 64 * 1024) chunks.push_back(std::exchange(chunk, {}));
  }
  if (!chunk.empty()) chunks.push_back(chunk);
  return chunks;
}

// engine_call one at a time to the quick engine, a millisecond apart, while a 50 MB stream runs
// at full speed from a stand-in of its own (to a page that takes every event at once), against
// the same calls with no stream: every call's latency, in turn with and without.
void BM_CallDuringStream(benchmark::State& state) {
  auto& r = rig();
  static test::StandInEngine streamer(r.home.root() / "streamer", json{{"converse", {{"chunks", long_stream_chunks()}}}});
  static const bool started = [] {
    streamer.start();
    return streamer.wait_for_handshake(std::chrono::minutes(2));  // it reads a 50 MB scenario first
  }();
  if (!started) return state.SkipWithError("the streaming stand-in did not start");
  CommandContext stream_context;
  stream_context.state = make_engine_state();
  stream_context.state->with([&](EngineState& s) { s.handshake = Handshake{streamer.port(), streamer.token()}; });
  const json args = {{"route", "bench/call"}, {"body", {{"b", 1}, {"a", "x"}}}};
  const auto call = [&](const std::string& path) {
    timed(path, [&] {
      dispatch_command(r.quick_context, "engine_call", args, 0);
      if (!r.bridge->wait()) state.SkipWithError(("engine_call failed: " + r.bridge->rejection()).c_str());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (auto _ : state) {
    auto bridge = std::make_shared<StreamEndBridge>();
    stream_context.bridge = bridge;
    dispatch_command(stream_context, "engine_converse", {{"conversation", "bench"}, {"text", "stream"}}, 0);
    std::size_t during = 0;
    for (; !bridge->ended(); ++during) call("during_stream");
    if (!bridge->failure().empty()) state.SkipWithError(("the stream failed: " + bridge->failure()).c_str());
    for (std::size_t i = 0; i < during; ++i) call("no_stream");
  }
}

// The connections that a full accept queue turned away in this network namespace so far
// (TcpExt ListenOverflows), whoever's listener it was.
std::optional<std::uint64_t> listen_overflows() {
  std::ifstream netstat("/proc/net/netstat");
  // A line of names, then a line of their values.
  for (std::string names, values; std::getline(netstat, names) && std::getline(netstat, values);) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream name_words(names), value_words(values);
    for (std::string name, value; name_words >> name && value_words >> value;)
      if (name == "ListenOverflows") return std::stoull(value);
  }
  return std::nullopt;
}

struct OverflowFigures {
  std::map<std::string, std::size_t> rejections;  // by text
  unsigned queue_peak = 0;
  double wall_s = 0, slowest_s = 0;
  std::optional<std::uint64_t> overflows;
};
std::optional<OverflowFigures> overflow_figures;

constexpr std::size_t kOverflowCalls = 20'000;
constexpr int kOverflowQueue = 128;
constexpr char kSendErrorText[] = "error sending request for url";

// kOverflowCalls engine_call kept one short of the limit in flight (one dispatched as each
// answers) to an engine whose listen queue of 128 overflows again and again: Linux drops the SYN
// of a connection that finds the accept queue full (or the handshake's last ACK, leaving it half
// open) and the client sends it again 1, 2, 4 ... s later, so the calls should only take longer.
// The engine is the bench's own, not the stand-in, whose thread a connection keeps pace with the
// machine's load, so that whether its queue overflowed would be chance: this one takes what waits
// in its queue only every 20 ms, as an engine busy elsewhere would, so the queue fills within a
// pause and the connections past it are dropped however fast the machine is. A slower engine
// makes calls fail whoever the client is: once half-open connections take half the queue's room,
// Linux drops the old ones silently after two SYN-ACK retransmissions (7 s) and the client hears a
// reset at its next retransmission ("Connection reset by peer"; a bare libcurl multi handle fails
// a few calls so against one accept each 0.5 ms). 20 ms keeps the overflow to a few seconds.
void BM_ListenOverflow(benchmark::State& state) {
  constexpr std::size_t in_flight = kEngineRequestLimit - 1;  // none refused for the limit
  bench::QuickEngine engine(kOverflowQueue, std::chrono::milliseconds(20));
  auto bridge = std::make_shared<CountingBridge>();
  CommandContext context;
  context.state = make_engine_state();
  context.bridge = bridge;
  context.state->with([&](EngineState& s) { s.handshake = Handshake{engine.port(), "quick"}; });
  const json args = {{"route", "bench/call"}, {"body", {{"b", 1}, {"a", "x"}}}};
  std::vector<Clock::time_point> started(kOverflowCalls + 1);
  const auto dispatch = [&](std::size_t call) {
    started[call] = Clock::now();
    dispatch_command(context, "engine_call", args, call);
  };
  for (auto _ : state) {
    bridge->clear_times(kOverflowCalls);
    const auto overflows_before = listen_overflows();
    const auto start = Clock::now();
    std::size_t sent = 0;
    while (sent < in_flight) dispatch(++sent);
    for (; sent < kOverflowCalls; dispatch(++sent)) bridge->wait();
    bridge->wait_all(in_flight);
    OverflowFigures figures;
    figures.wall_s = seconds(Clock::now() - start);
    figures.rejections = bridge->take_rejections();
    figures.queue_peak = engine.queue_peak();
    if (const auto overflows_after = listen_overflows(); overflows_before && overflows_after)
      figures.overflows = *overflows_after - *overflows_before;
    const auto ended = bridge->answer_times(kOverflowCalls);
    for (std::size_t call = 1; call <= kOverflowCalls; ++call)
      figures.slowest_s = std::max(figures.slowest_s, seconds(ended[call] - started[call]));
    overflow_figures = std::move(figures);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Entries of a /proc/self folder: the process's threads or its open descriptors.
std::size_t entries_of(const char* folder) {
  std::size_t count = 0;
  if (DIR* dir = opendir(folder)) {
    while (const dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

std::size_t resident_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  std::size_t kib = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

// 1,000 engine_call to a route that never answers: those past the limit fail at once, the rest
// stay in flight until the engine ends. The process's threads and descriptors with them all in
// flight (and its threads before them: the task pool keeps a few idle workers once conversations
// have been read), and its resident memory over before.
struct HungFigures {
  std::size_t threads = 0, threads_before = 0, descriptors = 0;
  double rss_growth_mib = 0;
};

std::optional<HungFigures> hung_calls() {
  constexpr std::size_t kCalls = 1000;
  test::TempHome home;
  test::StandInEngine engine(home.root() / "engine", json{{"routes", {{"/bench/hang", {{"hang", true}}}}}});
  engine.start();
  if (!engine.wait_for_handshake()) return std::nullopt;
  auto bridge = std::make_shared<CountingBridge>();
  CommandContext context;
  context.state = make_engine_state();
  context.bridge = bridge;
  context.state->with([&](EngineState& s) { s.handshake = Handshake{engine.port(), engine.token()}; });
  const std::size_t rss_before = resident_kib();
  const std::size_t threads_before = entries_of("/proc/self/task");
  const json args = {{"route", "bench/hang"}, {"body", json::object()}};
  for (std::size_t i = 1; i <= kCalls; ++i) dispatch_command(context, "engine_call", args, i);
  // The refused ones answer at once; the others once their requests have reached the engine.
  bridge->wait_all(kCalls - kEngineRequestLimit);
  for (int i = 0; i < 600 && engine.requests().size() < kEngineRequestLimit; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  HungFigures figures{entries_of("/proc/self/task"), threads_before, entries_of("/proc/self/fd"),
                      static_cast<double>(resident_kib() - rss_before) / 1024.0};
  engine.kill_group();
  bridge->wait_all(kEngineRequestLimit);
  return figures;
}

}  // namespace

BENCHMARK(BM_EngineCall)->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallsAtOnce)->Arg(64)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallsAtOnce)->Arg(256)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Converse)->Iterations(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallDuringStream)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListenOverflow)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  for (const int count : {64, 256}) {
    const std::string name = "at_once_" + std::to_string(count);
    const auto& ws = samples[name + "_wall_shell"];
    const auto& wd = samples[name + "_wall_direct"];
    const auto& ls = samples[name + "_latency_shell"];
    const auto& ld = samples[name + "_latency_direct"];
    if (ws.empty() || wd.empty()) continue;
    std::printf(
        "%d engine_call at once, batch wall min/median/max: shell %.2f/%.2f/%.2f ms, direct %.2f/%.2f/%.2f ms\n", count,
        percentile(ws, 0) * 1e3, percentile(ws, 0.5) * 1e3, percentile(ws, 1) * 1e3, percentile(wd, 0) * 1e3,
        percentile(wd, 0.5) * 1e3, percentile(wd, 1) * 1e3);
    std::printf("summary at_once_%d_wall_ratio %.3f\n", count, percentile(ws, 0.5) / percentile(wd, 0.5));
    std::printf("summary at_once_%d_latency_ratio %.3f\n", count, percentile(ls, 0.5) / percentile(ld, 0.5));
  }
  const auto& vd = samples["converse_shell"];
  const auto& vr = samples["converse_direct"];
  if (!vd.empty() && !vr.empty()) {
    const double through = kLinesPerTurn / mean(vd), direct = kLinesPerTurn / mean(vr);
    std::printf("converse lines/s:   shell %.0f, direct %.0f, ratio %.3f\n", through, direct, through / direct);
    std::printf("summary converse_lines_per_s %.0f\nsummary converse_ratio %.3f\n", through, through / direct);
  }
  const auto& ds = samples["during_stream"];
  const auto& ns = samples["no_stream"];
  if (!ds.empty() && !ns.empty()) {
    std::printf("engine_call during a 50 MB stream (%zu calls): median %.1f us, p99 %.1f us, max %.2f ms; "
                "with no stream: median %.1f us, max %.2f ms\n",
                ds.size(), percentile(ds, 0.5) * 1e6, percentile(ds, 0.99) * 1e6, percentile(ds, 1) * 1e3,
                percentile(ns, 0.5) * 1e6, percentile(ns, 1) * 1e3);
    std::printf("summary call_during_stream_median_ratio %.3f\n", percentile(ds, 0.5) / percentile(ns, 0.5));
    std::printf("summary call_during_stream_max_ms %.2f\n", percentile(ds, 1) * 1e3);
  }
  if (overflow_figures) {
    const auto& o = *overflow_figures;
    std::size_t failed = 0, failed_sending = 0;
    for (const auto& [text, count] : o.rejections) {
      failed += count;
      if (text.rfind(kSendErrorText, 0) == 0) failed_sending += count;
    }
    std::printf(
        "%zu engine_call, 255 in flight, to a listen queue of %d that overflows: %zu failed, %zu of them "
        "\"%s (...)\"; listen queue peak %u, overflows meanwhile %s; %.1f s in all, slowest call %.2f s\n",
        kOverflowCalls, kOverflowQueue, failed, failed_sending, kSendErrorText, o.queue_peak,
        o.overflows ? std::to_string(*o.overflows).c_str() : "unknown", o.wall_s, o.slowest_s);
    for (const auto& [text, count] : o.rejections) std::printf("  %zu rejected with: %s\n", count, text.c_str());
    std::printf("summary listen_overflow_failed_calls %zu\nsummary listen_overflow_send_errors %zu\n", failed,
                failed_sending);
    std::printf("summary listen_overflow_queue_peak %u\n", o.queue_peak);
    if (o.overflows) std::printf("summary listen_overflow_drops %llu\n", static_cast<unsigned long long>(*o.overflows));
  }
  if (const auto hung = hung_calls()) {
    std::printf("1,000 hung engine_call: %zu threads (%zu before them), %zu descriptors, resident memory +%.1f MiB\n",
                hung->threads, hung->threads_before, hung->descriptors, hung->rss_growth_mib);
    std::printf("summary hung_calls_threads %zu\nsummary hung_calls_threads_added %zu\n", hung->threads,
                hung->threads - hung->threads_before);
    std::printf("summary hung_calls_descriptors %zu\n", hung->descriptors);
  }
  return 0;
}
