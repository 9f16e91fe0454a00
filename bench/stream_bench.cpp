// A conversation stream of 50 MB in small lines through the real window (the test-only program
// with its page probe, the stand-in engine behind it, under openbox): while it runs, the page asks
// a trivial inline command over and over and keeps the longest round trip (the main loop's longest
// stall as the page sees it), and asks `engine_status` every 100 ms (its own poll asks every
// second) and keeps the longest answer, a request to the engine beside the stream; at its end, the
// time from the command's answer to the frame that shows the last line; and the peak memory of the
// shell and of its web process over their idle figures just before the stream.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/program_harness.hpp"
#include "program_runs.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kStreamBytes = 50'000'000;
constexpr std::size_t kChunkBytes = 64 * 1024;

// Chunks of whole small token lines, about kStreamBytes in all; the number of lines.
json stream_chunks(std::size_t& lines) {
  json chunks = json::array();
  const std::string one = R"({"t":"token","text":"word "})"
                          "\n";
  std::string chunk;
  for (std::size_t sent = 0; sent < kStreamBytes; sent += one.size(), ++lines) {
    chunk += one;
    if (chunk.size() + one.size() > kChunkBytes) chunks.push_back(std::exchange(chunk, {}));
  }
  if (!chunk.empty()) chunks.push_back(chunk);
  return chunks;
}

// Resident memory of a process now, in MiB (0 when it is gone).
double rss_mib(pid_t pid) { return static_cast<double>(mirval::bench::resident_kb(pid)) / 1024.0; }

pid_t web_process_of(pid_t shell) {
  for (const pid_t p : mirval::bench::descendants_of(shell))
    if (mirval::bench::command_name(p).rfind("WebKitWebProces", 0) == 0) return p;
  return 0;
}

// Watches the peak resident memory of both processes until stopped.
struct PeakWatch {
  pid_t shell, web;
  std::atomic<bool> stop = false;
  double shell_peak = 0, web_peak = 0;
  std::thread thread;
  PeakWatch(pid_t s, pid_t w) : shell(s), web(w) {
    thread = std::thread([this] {
      while (!stop) {
        shell_peak = std::max(shell_peak, rss_mib(shell));
        web_peak = std::max(web_peak, rss_mib(web));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The peaks are read only after this.
  void finish() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  ~PeakWatch() { finish(); }
};

constexpr const char* kStart = R"JS(
  const b = window.__MIRVAL__;
  const r = window.__streamBench = { lines: 0, stall: 0, asked: 0, status_max: 0, statuses: 0, done: false };
  const shown = document.createElement('div');
  document.body.append(shown);
  await b.listen('engine://converse', (event) => { r.lines++; shown.textContent = String(event.payload.seq); });
  let streaming = true;
  // Asks the command over and over while the stream runs, `pause` ms apart: the longest round trip
  // goes to r[longest], the count of asks to r[count].
  const keepAsking = async (command, pause, longest, count) => {
    while (streaming) {
      const asked = performance.now();
      await b.invoke(command, {});
      r[longest] = Math.max(r[longest], performance.now() - asked);
      r[count]++;
      await new Promise((go) => setTimeout(go, pause));
    }
  };
  keepAsking('update_status', 10, 'stall', 'asked');
  keepAsking('engine_status', 100, 'status_max', 'statuses');
  const started = performance.now();
  b.invoke('engine_converse', { conversation: 'bench', text: 'stream' }).then(async (count) => {
    const answered = performance.now();
    streaming = false;
    await new Promise((go) => requestAnimationFrame(() => requestAnimationFrame(go)));
    Object.assign(r, { count, seconds: (answered - started) / 1000, drawn_ms: performance.now() - answered, done: true });
  }, (e) => Object.assign(r, { error: String(e), done: true }));
  return 'started';
)JS";

}  // namespace

int main() {
  std::size_t lines = 0;
  const json scenario = {{"converse", {{"chunks", stream_chunks(lines)}}}};
  mirval::test::ProgramWindow w;
  if (!w.start(scenario, {mirval::test::program_under_test_path().string()})) {
    std::fprintf(stderr, "stream_bench: the window did not come\n");
    return 1;
  }
  // The engine ready and the page booted, then a moment of rest for the idle figures.
  for (int i = 0; i < 600; ++i) {
    const auto ready = w.in_page("return String((await window.__MIRVAL__.invoke('engine_status', {})).ready);");
    if (ready && *ready == "true") break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(3s);
  const pid_t shell = w.program->pid();
  const pid_t web = web_process_of(shell);
  const double shell_idle = rss_mib(shell), web_idle = rss_mib(web);

  json r;
  {
    PeakWatch peaks(shell, web);
    if (w.in_page(kStart) != "started") {
      std::fprintf(stderr, "stream_bench: the page did not start the stream\n");
      return 1;
    }
    for (int i = 0; i < 6000; ++i) {
      std::this_thread::sleep_for(100ms);
      const auto text = w.in_page("return JSON.stringify(window.__streamBench);");
      if (!text) continue;
      r = json::parse(*text);
      if (r.value("done", false)) break;
    }
    std::this_thread::sleep_for(200ms);
    peaks.finish();
    r["shell_growth"] = peaks.shell_peak - shell_idle;
    r["web_growth"] = peaks.web_peak - web_idle;
  }
  const auto closed_at = std::chrono::steady_clock::now();
  const auto code = w.close();
  const double close_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();

  std::printf("stream of %zu bytes in %zu lines: %s\n", kStreamBytes, lines, r.dump().c_str());
  std::printf("idle RSS: shell %.1f MiB, web process %.1f MiB (pid %d); close took %.2f s, exit %d\n", shell_idle,
              web_idle, static_cast<int>(web), close_s, code.value_or(-1));
  if (!r.value("done", false) || r.contains("error") || r.value("count", std::size_t{0}) != lines) {
    std::fprintf(stderr, "stream_bench: the stream did not end with every line counted\n");
    return 1;
  }
  std::printf("summary stream_stall_ms %.1f\n", r["stall"].get<double>());
  std::printf("summary stream_status_max_ms %.1f\n", r["status_max"].get<double>());
  std::printf("summary stream_drawn_after_end_ms %.1f\n", r["drawn_ms"].get<double>());
  std::printf("summary stream_lines_per_s %.0f\n", static_cast<double>(lines) / r["seconds"].get<double>());
  std::printf("summary stream_shell_peak_mib %.1f\n", r["shell_growth"].get<double>());
  std::printf("summary stream_web_peak_mib %.1f\n", r["web_growth"].get<double>());
  return 0;
}
