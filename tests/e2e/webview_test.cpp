// The window's web view against the real scheme handler, policy and bridge, under Xvfb.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/back_pressure.hpp"
#include "desktop/app_window.hpp"
#include "desktop/page_commands.hpp"
#include "e2e/webkit_harness.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// A loopback port that counts connections, to see whether the page reached it.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() { close(fd_); }
  int port() const { return port_; }
  int accepted() {
    int count = 0;
    for (int client; (client = accept(fd_, nullptr, nullptr)) >= 0; ++count) close(client);
    return count;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class WebViewTest : public ::testing::Test {
 protected:
  void SetUp() override { test::init_gtk_for_tests(); }

  void open(const AppContext& context, CommandHandler commands = {}) {
    window_ = std::make_unique<AppWindow>(context, std::move(commands), WindowEvents{}, [this](const std::string& uri) {
      opened_.push_back(uri);
      return success();
    });
    test::collect_page_problems(window_->web_view());
    window_->show();
    ASSERT_TRUE(test::wait_for_load(window_->web_view()));
  }
  WebKitWebView* view() const { return window_->web_view(); }

  std::unique_ptr<AppWindow> window_;
  std::vector<std::string> opened_;
};

constexpr const char* kPolicyPage = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<style>#styled { color: rgb(1, 2, 3); }</style>
<script>window.seen = ["first:" + typeof window.__MIRVAL__];</script>
<script>window.seen.push("second");</script>
<script>
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
</script>
</head><body><p id="styled">styled</p><p id="plain" style="color: rgb(9, 9, 9)">plain</p></body></html>)HTML";

TEST_F(WebViewTest, PolicyAdmitsOnlyTheHashedScriptsAndNoLoopbackFetch) {
  // The second script is shipped with one more character than was hashed.
  std::string altered = kPolicyPage;
  altered.replace(altered.find("\"second\""), 8, "\"second\" ");
  const test::TestAssets assets(kPolicyPage, altered);
  const AppContext context = assets.context();
  open(context);

  LoopbackListener listener;
  const std::string result = test::run_in_page(view(), R"JS(
    let fetched;
    try { await fetch("http://127.0.0.1:)JS" + std::to_string(listener.port()) +
                                                           R"JS(/status"); fetched = "reached"; }
    catch (e) { fetched = "refused"; }
    const s = document.createElement("script");
    s.textContent = "window.seen.push('injected')";
    document.head.appendChild(s);
    await new Promise((r) => setTimeout(r, 100));
    return JSON.stringify({ seen: window.seen, fetched, violations: window.violations,
                            styled: getComputedStyle(document.getElementById("styled")).color,
                            plain: getComputedStyle(document.getElementById("plain")).color });
  )JS");
  test::save_screenshot("webview-policy");
  const json r = json::parse(result);
  EXPECT_EQ(r["seen"], json::array({"first:object"}));  // the bridge came first; the altered script never ran
  EXPECT_EQ(r["fetched"], "refused");
  EXPECT_EQ(listener.accepted(), 0);
  EXPECT_NE(std::find(r["violations"].begin(), r["violations"].end(), "connect-src"), r["violations"].end()) << r;
  // WebKit's own reports reach the collection the other window tests rely on.
  test::run_in_page(view(), R"JS(
    setTimeout(() => { throw new Error("thrown on purpose"); });
    Promise.reject("refused on purpose");
    await new Promise((r) => setTimeout(r, 100));
    return 1;
  )JS");
  const auto problems = test::page_problems(view());
  const auto reported = [&](std::string_view start) {
    return std::any_of(problems.begin(), problems.end(), [&](const std::string& p) { return p.starts_with(start); });
  };
  EXPECT_TRUE(reported("policy violation: connect-src")) << json(problems);
  EXPECT_TRUE(reported("script error: Error: thrown on purpose")) << json(problems);
  EXPECT_TRUE(reported("unhandled rejection: refused on purpose")) << json(problems);
  EXPECT_EQ(r["styled"], "rgb(1, 2, 3)");  // the style element has its nonce
  EXPECT_NE(r["plain"], "rgb(9, 9, 9)");   // a style attribute does not apply
}

TEST_F(WebViewTest, BridgeAnswersWithPlainTextsAndEventsComeFirst) {
  const test::TestAssets assets("<!doctype html><p>bridge</p><script>window.ok = 1;</script>");
  const AppContext context = assets.context();
  std::vector<std::thread> workers;
  open(context, [&](BridgeCall call) {
    if (call.command == "echo") {
      call.bridge->resolve(call.id, call.args.dump());
    } else if (call.command == "fail") {
      call.bridge->reject(call.id, "It failed.");
    } else if (call.command == "fail_latin1") {  // a system message in a non-UTF-8 locale
      call.bridge->reject(call.id, "Acc\xE8s refus\xE9");
    } else if (call.command == "stream") {
      workers.emplace_back([call] {
        for (int seq = 1; seq <= 300; ++seq) call.bridge->emit("engine://converse", json{{"seq", seq}}.dump());
        call.bridge->resolve(call.id, "300");
      });
    } else {
      return false;
    }
    return true;
  });

  const std::string result = test::run_in_page(view(), R"JS(
    const b = window.__MIRVAL__;
    const r = { keys: Object.keys(b), frozen: Object.isFrozen(b), version: await b.getVersion() };
    r.echo = await b.invoke("echo", { a: [1, "x"] });
    try { await b.invoke("fail", {}); } catch (e) { r.failType = typeof e; r.fail = e; }
    try { await b.invoke("fail_latin1", {}); } catch (e) { r.latin1 = e; }
    try { await b.invoke("no_such_command"); } catch (e) { r.unknownType = typeof e; }
    const seen = [];
    const unlisten = await b.listen("engine://converse", (event) => seen.push(event.payload.seq));
    r.count = await b.invoke("stream", {});
    r.seenAtAnswer = seen.length;
    r.inOrder = seen.every((v, i) => v === i + 1);
    unlisten();
    r.replaced = (() => { try { window.__MIRVAL__ = null; } catch (e) {} return typeof window.__MIRVAL__; })();
    return JSON.stringify(r);
  )JS");
  for (auto& worker : workers) worker.join();
  test::save_screenshot("webview-bridge");
  const json r = json::parse(result);
  EXPECT_EQ(r["keys"], json::array({"invoke", "listen", "getVersion"}));
  EXPECT_EQ(r["frozen"], true);
  EXPECT_EQ(r["version"], "0.3.6");
  EXPECT_EQ(r["echo"], json::parse(R"({"a":[1,"x"]})"));
  EXPECT_EQ(r["failType"], "string");
  EXPECT_EQ(r["fail"], "It failed.");
  EXPECT_EQ(r["latin1"], "Acc\uFFFDs refus\uFFFD");
  EXPECT_EQ(r["unknownType"], "string");
  EXPECT_EQ(r["count"], 300);
  EXPECT_EQ(r["seenAtAnswer"], 300);
  EXPECT_EQ(r["inOrder"], true);
  EXPECT_EQ(r["replaced"], "object");
}

// A stream faster than the page: the producer is held while the page has not run what was sent
// (so many events, or so many bytes of large ones), nothing is lost or reordered, and a window that
// goes lets a held producer go at once.
TEST_F(WebViewTest, AFastStreamWaitsForThePageAndEveryEventArrivesInOrder) {
  const test::TestAssets assets("<!doctype html><p>stream</p><script>window.ok = 1;</script>");
  const AppContext context = assets.context();
  struct Case {
    const char* name;
    std::size_t padding;  // bytes of filler in each event's payload
  };
  const Case cases[] = {
      {"small events: held by their number", 0},
      {"large events: held by their bytes", 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(context);
    const std::shared_ptr<PageBridge> bridge = window_->bridge();
    ASSERT_EQ(test::run_in_page(view(), R"JS(
      window.seen = [];
      await window.__MIRVAL__.listen("engine://converse", (event) => window.seen.push(event.payload.seq));
      return "listening";
    )JS"),
              "listening");

    const auto payload = [&](std::size_t seq) {
      return json{{"seq", seq}, {"pad", std::string(c.padding, 'x')}}.dump();
    };
    // Where the producer must stop while the page takes nothing: at the event that reaches either bound.
    std::size_t bound = 0;
    for (std::size_t bytes = 0; bound < kBackPressureEvents && bytes < kBackPressureBytes;)
      bytes += payload(++bound).size();
    const std::size_t total = 3 * bound + 5;
    std::atomic<std::size_t> emitted = 0;
    const auto stream = [&](std::size_t count) {
      return std::async(std::launch::async, [&, count] {
        for (std::size_t seq = 1; seq <= count; ++seq) {
          bridge->emit("engine://converse", payload(seq));
          ++emitted;
        }
      });
    };
    // The main loop does not run here, so the page takes nothing and the producer must stop.
    const auto held_at_bound = [&] {
      for (int i = 0; i < 6000 && emitted < bound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a producer that would run on
      return emitted.load();
    };

    auto first = stream(total);
    EXPECT_EQ(held_at_bound(), bound);
    EXPECT_TRUE(test::spin_until([&] { return first.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                                 std::chrono::seconds(120)));
    const json seen = json::parse(test::run_in_page(view(), R"JS(
      while (window.seen.length < )JS" + std::to_string(total) + R"JS() await new Promise((r) => setTimeout(r, 10));
      return JSON.stringify(window.seen);
    )JS"));
    ASSERT_EQ(seen.size(), total);
    for (std::size_t i = 0; i < total; ++i) ASSERT_EQ(seen[i], i + 1) << "at " << i;

    emitted = 0;
    auto second = stream(total);
    EXPECT_LE(held_at_bound(), bound);
    window_.reset();  // the window goes: the held producer ends, its events dropped
    EXPECT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(emitted, total);
  }
}

TEST_F(WebViewTest, NavigationStaysOnTheProgramsOrigin) {
  const test::TestAssets assets("<!doctype html><p>navigation</p><script>window.ok = 1;</script>");
  const AppContext context = assets.context();
  open(context);
  const std::string start = webkit_web_view_get_uri(view());

  test::run_in_page(view(), "location.href = 'mailto:help@example.com?subject=Hi'; return 1;");
  test::spin_until([&] { return !opened_.empty(); });
  test::run_in_page(view(), "location.href = 'http://127.0.0.1:9/'; return 1;");
  const std::string popup = test::run_in_page(view(), "return String(window.open('mirval://app/x'));");
  test::spin_for(std::chrono::milliseconds(300));
  test::save_screenshot("webview-navigation");

  EXPECT_EQ(opened_, std::vector<std::string>{"mailto:help@example.com?subject=Hi"});
  EXPECT_EQ(webkit_web_view_get_uri(view()), start);
  EXPECT_EQ(popup, "null");
  // The page is still the program's own, with its bridge.
  EXPECT_EQ(test::run_in_page(view(), "return typeof window.__MIRVAL__;"), "object");
}

// The page as it is shipped, with the real commands and no engine behind them: WebKit reports no
// policy violation and no script error while it boots and retries.
TEST_F(WebViewTest, TheShippedPageRunsWithoutPolicyViolationsOrScriptErrors) {
  test::TempHome home;
  const AppContext context = generated_context();
  CommandContext commands;
  commands.state = make_engine_state();
  commands.paths = resolve_app_paths(context.config.identifier);
  commands.open_link = [](const std::string&) { return success(); };
  open(context, page_command_handler(commands, std::make_shared<std::weak_ptr<ShellWindow>>()));
  test::spin_for(std::chrono::milliseconds(2000));
  test::save_screenshot("webview-shipped-page");
  EXPECT_EQ(test::run_in_page(view(), "return typeof window.__MIRVAL__;"), "object");
  EXPECT_EQ(test::page_problems(view()), std::vector<std::string>{});
}

}  // namespace
}  // namespace mirval
