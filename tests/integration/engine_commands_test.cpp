#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/command_rig.hpp"
#include "support/engine_host.hpp"
#include "support/loopback_listener.hpp"
#include "support/stand_in.hpp"

namespace mirval::test {
namespace {

using nlohmann::json;
using Kind = RecordingBridge::Kind;

// A dispatcher rig with the stand-in engine behind it, its handshake put into the state as the
// engine host would.
class EngineCommands : public ::testing::Test {
 protected:
  // Replaces the running engine, if there is one, and points the state at the new port and token.
  // The counter gives each engine its own folder, engine-1, then engine-2. A failed handshake ends
  // only this helper, because ASSERT returns from the function it stands in.
  void start(json scenario = json::object()) {
    engine.reset();
    engine = std::make_unique<StandInEngine>(rig.home.root() / ("engine-" + std::to_string(++engines_)),
                                             std::move(scenario));
    engine->start();
    ASSERT_TRUE(engine->wait_for_handshake());
    rig.set_handshake(engine->port(), engine->token());
  }
  std::size_t request_count() const { return engine->requests().size(); }
  // Needs at least one recorded request, since back() on an empty list is undefined.
  json last_request() const { return engine->requests().back(); }

  CommandRig rig;
  // Declared after rig so that it is destroyed first, while the home folder that holds its files
  // still exists.
  std::unique_ptr<StandInEngine> engine;
  int engines_ = 0;
};

// Compares text, not parsed JSON, so key order and spacing are part of what is checked.
void expect_resolved(const RecordingBridge::Entry& answer, const std::string& json_text) {
  EXPECT_EQ(answer.kind, Kind::resolve) << answer.text;
  EXPECT_EQ(answer.text, json_text);
}

void expect_rejected(const RecordingBridge::Entry& answer, const std::string& text) {
  EXPECT_EQ(answer.kind, Kind::reject);
  EXPECT_EQ(answer.text, text);
}

TEST_F(EngineCommands, ArgumentsOfTheWrongTypeAreRefusedBeforeAnythingIsSent) {
  start();
  // continueFrom must be an integer that fits 64 signed bits: 1e3 is refused because it parses as
  // a floating-point number, and 9223372036854775808 because it is one above the largest value. A
  // missing body is refused too, although an explicit null is a valid one.
  const struct {
    std::string command;
    json args;
    std::string key;
  } cases[] = {
      {"engine_converse", {{"conversation", "c"}, {"text", "hi"}, {"continueFrom", 1.5}}, "continueFrom"},
      {"engine_converse", {{"conversation", "c"}, {"text", "hi"}, {"continueFrom", "12"}}, "continueFrom"},
      {"engine_converse",
       {{"conversation", "c"}, {"text", "hi"}, {"continueFrom", json::parse("1e3")}},
       "continueFrom"},
      {"engine_converse",
       {{"conversation", "c"}, {"text", "hi"}, {"continueFrom", json::parse("9223372036854775808")}},
       "continueFrom"},
      {"engine_converse", {{"conversation", 7}, {"text", "hi"}}, "conversation"},
      {"engine_converse", {{"conversation", "c"}}, "text"},
      {"engine_call", {{"route", "status"}}, "body"},
      {"engine_call", {{"route", nullptr}, {"body", nullptr}}, "route"},
      {"report_answer", {{"brain", nullptr}, {"answer", "a"}}, "brain"},
      {"report_answer", {{"answer", "a"}}, "brain"},
      {"set_update_settings", {{"checkForUpdatesAutomatically", "true"}}, "checkForUpdatesAutomatically"},
      {"restore_being", json::object(), "path"},
  };
  const std::size_t before = request_count();
  for (const auto& c : cases) {
    const auto answer = rig.call(c.command, c.args);
    EXPECT_EQ(answer.kind, Kind::reject) << c.args.dump();
    // Position 0 means the answer begins with this text; the reason that follows it is left open.
    EXPECT_EQ(answer.text.find("Invalid argument `" + c.key + "` for command `" + c.command + "`"), 0u) << answer.text;
  }
  EXPECT_EQ(request_count(), before);
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 0u);
}

TEST_F(EngineCommands, ContinueFromIsSentAsGivenOrNull) {
  start();
  // A missing continueFrom and a null one both send null, and the snake-case spelling in the last
  // case is ignored as an unknown argument. The conversation name is not in the body: it comes
  // back only in the events.
  const struct {
    json args;
    std::string body;
  } cases[] = {
      {{{"conversation", "c"}, {"text", "hi"}}, R"({"continue_from":null,"said_id":true,"text":"hi"})"},
      {{{"conversation", "c"}, {"text", ""}, {"continueFrom", nullptr}},
       R"({"continue_from":null,"said_id":true,"text":""})"},
      {{{"conversation", "c"}, {"text", "a"}, {"continueFrom", 12}},
       R"({"continue_from":12,"said_id":true,"text":"a"})"},
      {{{"conversation", "c"}, {"text", "a"}, {"continueFrom", -3}},
       R"({"continue_from":-3,"said_id":true,"text":"a"})"},
      {{{"conversation", "c"}, {"text", "a"}, {"continue_from", 5}},
       R"({"continue_from":null,"said_id":true,"text":"a"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.call("engine_converse", c.args).kind, Kind::resolve);
    const json request = last_request();
    EXPECT_EQ(request["path"], "/converse");
    EXPECT_EQ(request["body"], c.body);
    EXPECT_EQ(request["headers"]["authorization"], "Bearer " + engine->token());
    EXPECT_EQ(request["headers"]["content-type"], "application/json");
  }
}

TEST_F(EngineCommands, OnlyExactNamesAreCommands) {
  // Near misses in case, spacing, underscore and line end. The refusal repeats the name exactly as
  // given, line feed included.
  for (const std::string name : {"App_info", "app_info ", "appinfo", "", "engine_status\n"}) {
    const auto answer = rig.call(name);
    expect_rejected(answer, "Command `" + name + "` was not found.");
  }
  EXPECT_EQ(rig.call("app_info").kind, Kind::resolve);
  // Arguments a command does not read are ignored: it runs and answers with its own text.
  expect_rejected(rig.call("check_for_updates", {{"anything", 1}}),
                  "Update storage is unavailable. Check free space and folder permissions.");
}

TEST_F(EngineCommands, StatusWithoutEngineSendsNothing) {
  // No engine was started and no handshake is set, so the answer is built from the state alone.
  rig.state->with([](EngineState& s) {
    s.warnings = {"w1", "w2"};
    s.download_start = DownloadStart{4096};
  });
  expect_resolved(rig.call("engine_status"),
                  R"({"ready":false,"port":null,"being":null,"error":null,"warnings":["w1","w2"],)"
                  R"("download_start":{"total":4096}})");
  // A handshake is now present, but the error wins: ready stays false, port stays null and nothing
  // is sent to port 1. A failed attempt would have left a log line, which the last check rules
  // out. A download start without a size gives {"total":null}, unlike no download start, which
  // gives plain null.
  rig.state->with([](EngineState& s) {
    s.handshake = Handshake{1, "t"};
    s.error = "The engine could not start.";
    s.download_start = DownloadStart{};
  });
  expect_resolved(rig.call("engine_status"),
                  R"({"ready":false,"port":null,"being":null,"error":"The engine could not start.",)"
                  R"("warnings":["w1","w2"],"download_start":{"total":null}})");
  // The earlier error is still set, so this also shows that closing takes its place in the answer.
  rig.state->with([](EngineState& s) { s.closing = true; });
  EXPECT_NE(rig.call("engine_status").text.find(R"("error":"engine is closing")"), std::string::npos);
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST_F(EngineCommands, StatusReadsOnlyTheName) {
  // The being is the name only when the body is an object with a string there; an empty string is
  // kept, and anything else gives null. Even a 500 leaves ready true, because the engine did
  // answer with JSON.
  const struct {
    json route;
    std::string being;
  } cases[] = {
      {{{"status", 500}, {"body", {{"detail", "no name"}}}}, "null"},
      {{{"body", {{"name", "Ada"}, {"born", true}}}}, "\"Ada\""},
      {{{"body", {{"name", ""}}}}, "\"\""},
      {{{"body", {{"name", 5}}}}, "null"},
      {{{"body", json::array({"Ada"})}}, "null"},
      {{{"body", nullptr}}, "null"},
  };
  for (const auto& c : cases) {
    start({{"routes", {{"GET /status", c.route}}}});
    expect_resolved(rig.call("engine_status"), R"({"ready":true,"port":)" + std::to_string(engine->port()) +
                                                   R"(,"being":)" + c.being +
                                                   R"(,"error":null,"warnings":[],"download_start":null})");
  }
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST_F(EngineCommands, StatusFailuresAreLoggedOnce) {
  start({{"routes", {{"GET /status", {{"raw", true}, {"body", ""}}}}}});
  expect_rejected(rig.call("engine_status"), "error decoding response body");
  const std::uint16_t port = engine->port();
  // The handshake stays in the state, so the next call still tries the dead port. The port was
  // saved first for the expected text.
  engine->kill_group();
  expect_rejected(rig.call("engine_status"),
                  "error sending request for url (http://127.0.0.1:" + std::to_string(port) + "/status)");
  // The same engine, while the shell stops it for a being backup or restore: nothing is sent.
  rig.state->with([](EngineState& s) { s.pausing = true; });
  expect_resolved(rig.call("engine_status"),
                  R"({"ready":false,"port":null,"being":null,"error":null,"warnings":[],"download_start":null})");
  EXPECT_EQ(rig.log_lines(),
            (std::vector<std::string>{"ERROR Application request failed", "ERROR Application request failed"}));
}

TEST_F(EngineCommands, CallPassesJsonThroughSortedAndCompact) {
  start({{"routes", {{"POST /memory/top", {{"body", json::parse(R"({"z":[{"y":1,"b":2.5}],"a":"é"})")}}}}}});
  // Keys are out of order on purpose, here and in the scripted reply: nlohmann::json keeps objects
  // sorted by key, so both directions come out sorted. The é must pass through as UTF-8, not as an
  // escape.
  const json body = json::parse(R"({"b":1,"a":{"d":[1,{"f":0,"e":1}],"c":null}})");
  expect_resolved(rig.call("engine_call", {{"route", "memory/top?limit=12"}, {"body", body}}),
                  R"({"a":"é","z":[{"b":2.5,"y":1}]})");
  const json request = last_request();
  EXPECT_EQ(request["method"], "POST");
  EXPECT_EQ(request["path"], "/memory/top");
  EXPECT_EQ(request["query"], "limit=12");
  EXPECT_EQ(request["body"], R"({"a":{"c":null,"d":[1,{"e":1,"f":0}]},"b":1})");
  EXPECT_EQ(request["headers"]["authorization"], "Bearer " + engine->token());

  // A null body is still a body and is sent as the four letters null.
  EXPECT_EQ(rig.call("engine_call", {{"route", "vault/list"}, {"body", nullptr}}).kind, Kind::resolve);
  EXPECT_EQ(last_request()["body"], "null");
  EXPECT_TRUE(rig.log_lines().empty());
}

TEST_F(EngineCommands, CallReturnsEveryJsonReplyAndLogsOperationFailures) {
  // What decides is whether the reply is JSON, not its status: the 404 resolves and logs nothing,
  // the 200 that reports a failed operation resolves but is logged, and the two bodies that do not
  // parse are rejected and logged.
  start({{"routes",
          {{"POST /missing", {{"status", 404}, {"body", {{"detail", "gone"}}}}},
           {"POST /fails", {{"status", 200}, {"body", {{"error", nullptr}, {"ok", false}}}}},
           {"POST /html", {{"status", 502}, {"raw", true}, {"body", "<html>"}}},
           {"POST /cut", {{"raw", true}, {"body", "{\"a\":"}}}}}});
  expect_resolved(rig.call("engine_call", {{"route", "missing"}, {"body", json::object()}}), R"({"detail":"gone"})");
  EXPECT_TRUE(rig.log_lines().empty());
  expect_resolved(rig.call("engine_call", {{"route", "fails"}, {"body", json::object()}}),
                  R"({"error":null,"ok":false})");
  expect_rejected(rig.call("engine_call", {{"route", "html"}, {"body", json::object()}}),
                  "error decoding response body");
  expect_rejected(rig.call("engine_call", {{"route", "cut"}, {"body", json::object()}}),
                  "error decoding response body");
  EXPECT_EQ(rig.log_lines(),
            (std::vector<std::string>{"ERROR Application operation failed", "ERROR Application response failed",
                                      "ERROR Application response failed"}));
}

TEST_F(EngineCommands, CallIsRefusedWhileTheEngineIsTaken) {
  start();
  const std::size_t before = request_count();
  rig.state->with([](EngineState& s) { s.busy = true; });
  expect_rejected(rig.call("engine_call", {{"route", "x"}, {"body", 1}}), "MIRVAL is restarting. Please wait.");
  expect_rejected(rig.call("engine_converse", {{"conversation", "c"}, {"text", "t"}}),
                  "MIRVAL is restarting. Please wait.");
  EXPECT_EQ(rig.call("engine_status").kind, Kind::resolve);  // never refused
  rig.state->with([](EngineState& s) {
    s.busy = false;
    s.closing = true;
  });
  expect_rejected(rig.call("engine_call", {{"route", "x"}, {"body", 1}}), "MIRVAL is restarting. Please wait.");
  // The one extra request is the status call made while busy; none of the refused calls reached
  // the engine.
  EXPECT_EQ(request_count(), before + 1);
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 0u);
}

TEST_F(EngineCommands, ATokenThatIsNoHeaderValueIsNeverSent) {
  start();
  const std::size_t before = request_count();
  // The CR and LF would end the authorization header and begin another one, so the request must
  // fail while it is being built, before anything goes out.
  rig.set_handshake(engine->port(), engine->token() + "\r\nX-Injected: 1");
  expect_rejected(rig.call("engine_call", {{"route", "x"}, {"body", 1}}), "builder error");
  expect_rejected(rig.call("engine_status"), "builder error");
  EXPECT_EQ(request_count(), before);
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>(2, "ERROR Application request failed"));
}

// Parses the recorded events in order of arrival, for all conversations together and across every
// engine the test has started.
std::vector<json> converse_events(const RecordingBridge& bridge) {
  std::vector<json> out;
  for (const auto& payload : bridge.payloads("engine://converse")) out.push_back(json::parse(payload));
  return out;
}

TEST_F(EngineCommands, ConverseStreamsEveryLineBeforeItAnswers) {
  // "café" split inside its é, a CRLF line, blank lines, a line that is not JSON and one without a line feed.
  start({{"converse",
          {{"chunks",
            {{{"b64", "eyJ0IjoidG9rZW4iLCJ0ZXh0IjoiY2Fmww=="}},
             {{"b64", "qSJ9CgogIA0K"}},
             "{\"t\":\"token\",\"text\":\"x\"}\r\n",
             "not json\n",
             "{\"t\":\"done\"}"}},
           {"chunk_delay_ms", 20}}}});
  const CallId id = rig.dispatch("engine_converse", {{"conversation", "conv-1"}, {"text", "hi"}});
  const auto answer = rig.bridge->wait_answer(id);
  ASSERT_TRUE(answer);
  // The answer is the number of lines delivered, which equals the last seq. Blank lines take no
  // number, the line that is not JSON is wrapped as raw, and the last line counts although no line
  // feed ends it.
  expect_resolved(*answer, "4");
  // Events and the answer share one list in the order they came, so four events with the resolve
  // at the back prove that the answer came last.
  const auto entries = rig.bridge->entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries.back().kind, Kind::resolve);
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 4; ++i) payloads.push_back(entries[i].text);
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"conversation":"conv-1","seq":1,"line":{"t":"token","text":"café"}})",
                          R"({"conversation":"conv-1","seq":2,"line":{"t":"token","text":"x"}})",
                          R"({"conversation":"conv-1","seq":3,"line":{"t":"raw","text":"not json"}})",
                          R"({"conversation":"conv-1","seq":4,"line":{"t":"done"}})",
                      }));
}

TEST_F(EngineCommands, ConverseLogsErrorLinesAndDeliversThem) {
  // Four shapes: an error key holding null, t as "error", t as "Error", and a bare string. All are
  // delivered and counted in the answer, but only two are logged.
  start({{"converse", {{"lines", json::parse(R"([{"error":null},{"t":"error"},{"t":"Error"},"error"])")}}}});
  expect_resolved(rig.call("engine_converse", {{"conversation", "c"}, {"text", "t"}}), "4");
  EXPECT_EQ(converse_events(*rig.bridge).size(), 4u);
  EXPECT_EQ(rig.log_lines(),
            (std::vector<std::string>{"ERROR Application operation failed", "ERROR Application operation failed"}));
}

TEST_F(EngineCommands, ConverseFailsOnAStatusOutside2xx) {
  // The text is made of status, reason phrase and body. 599 has no registered phrase, so a
  // placeholder takes its place, and an empty body leaves the space after the colon.
  const struct {
    json converse;
    std::string text;
  } cases[] = {
      {{{"status", 404}, {"body", "nope"}}, "engine 404 Not Found: nope"},
      {{{"status", 503}}, "engine 503 Service Unavailable: "},
      {{{"status", 599}, {"body", "x"}}, "engine 599 <unknown status code>: x"},
  };
  for (const auto& c : cases) {
    start({{"converse", c.converse}});
    expect_rejected(rig.call("engine_converse", {{"conversation", "c"}, {"text", "t"}}), c.text);
  }
  EXPECT_TRUE(converse_events(*rig.bridge).empty());
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>(3, "ERROR Application request failed"));
}

TEST_F(EngineCommands, ConverseHoldsItsGuardUntilTheStreamEnds) {
  start({{"converse", {{"lines", {{{"t", "token"}}, {{"t", "done"}}}}, {"stall_after", 1}}}});
  const CallId id = rig.dispatch("engine_converse", {{"conversation", "c"}, {"text", "t"}});
  // Waits up to 10 seconds, 1000 times 10 ms, for the line sent before the stall, so that the
  // checks below run in mid-stream.
  for (int i = 0; i < 1000 && converse_events(*rig.bridge).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(converse_events(*rig.bridge).size(), 1u);
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 1u);
  // Exclusive use of the being needs an engine with no requests in flight, so the open stream must
  // keep it from being granted.
  EXPECT_FALSE(begin_being_exclusive(rig.state).ok());
  EXPECT_EQ(rig.call("engine_status").kind, Kind::resolve);  // a stalled stream delays nothing else

  engine->kill_group();  // the reply breaks off mid-stream
  const auto answer = rig.bridge->wait_answer(id);
  ASSERT_TRUE(answer);
  expect_rejected(*answer, "request or response body error");
  EXPECT_EQ(converse_events(*rig.bridge).size(), 1u);
  EXPECT_EQ(rig.state->with([](EngineState& s) { return s.in_flight; }), 0u);
  EXPECT_EQ(rig.log_lines(), std::vector<std::string>{"ERROR Application stream failed"});
}

TEST_F(EngineCommands, ConcurrentStreamsAreNumberedEachFromOne) {
  // Slow enough that the two streams overlap.
  start({{"converse",
          {{"lines", json::parse(R"([{"t":"token"},{"t":"token"},{"t":"token"},{"t":"done"}])")},
           {"chunk_delay_ms", 30}}}});
  const CallId a = rig.dispatch("engine_converse", {{"conversation", "a"}, {"text", "one"}});
  const CallId b = rig.dispatch("engine_converse", {{"conversation", "b"}, {"text", "two"}});
  ASSERT_TRUE(rig.bridge->wait_answer(a));
  ASSERT_TRUE(rig.bridge->wait_answer(b));
  // Grouped by conversation, since the two streams mix in the list. With one shared counter, a
  // could get 1, 3, 5, 7 and b 2, 4, 6, 8.
  std::map<std::string, std::vector<std::uint64_t>> seqs;
  for (const auto& event : converse_events(*rig.bridge))
    seqs[event["conversation"].get<std::string>()].push_back(event["seq"].get<std::uint64_t>());
  const std::vector<std::uint64_t> expected{1, 2, 3, 4};
  EXPECT_EQ(seqs["a"], expected);
  EXPECT_EQ(seqs["b"], expected);
}

TEST_F(EngineCommands, ConverseCarriesA10MiBLine) {
  const std::size_t size = 10 * 1024 * 1024;
  start({{"converse", {{"line_bytes", size}}}});
  // Reading the line takes a few seconds, and many more under ThreadSanitizer on a busy machine:
  // the wait only has to tell a slow answer from none.
  const CallId id = rig.dispatch("engine_converse", {{"conversation", "c"}, {"text", "t"}});
  const auto answer = rig.bridge->wait_answer(id, std::chrono::minutes(3));
  ASSERT_TRUE(answer);
  expect_resolved(*answer, "2");
  const auto events = converse_events(*rig.bridge);
  ASSERT_EQ(events.size(), 2u);
  // line_bytes counts the whole line with its line feed: 10,485,760 less 23 bytes of JSON around
  // the text and 1 line feed leaves 10,485,736 for the text.
  EXPECT_EQ(events[0]["line"]["text"].get<std::string>().size(),
            size - std::string(R"({"t":"token","text":""})").size() - 1);
}

// A page that runs what it holds whenever a stream waits for room, until it goes.
class KeepingUp {
 public:
  explicit KeepingUp(RecordingBridge& bridge)
      : thread_([this, &bridge] {
          // The short wait lets the loop notice stop_ even when no stream is held back.
          while (!stop_)
            if (bridge.wait_held_back(std::chrono::milliseconds(20))) {
              bridge.take_held();
              ++rounds_;
            }
        }) {}
  ~KeepingUp() {
    stop_ = true;
    thread_.join();
  }
  // How often a stream waited for it.
  std::size_t rounds() const { return rounds_; }

 private:
  // Both atomics must stay declared above thread_: members are built in this order, and the thread
  // reads them as soon as it starts.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> rounds_{0};
  std::thread thread_;
};

// A page that holds a hundred events at a time: the stream waits for it each time, and every line
// still reaches it once, in order, before the answer, with no more events held than it has room for.
TEST_F(EngineCommands, AStreamFasterThanThePageWaitsForItAndLosesNothing) {
  constexpr std::size_t kLines = 3000;
  constexpr std::size_t kRoom = 100;
  json lines = json::array();
  // Each text is its own index, so a lost, repeated or swapped line shows when it is paired with
  // its seq: "1 0", "2 1", up to "3000 2999".
  for (std::size_t i = 0; i < kLines; ++i) lines.push_back({{"t", "token"}, {"text", std::to_string(i)}});
  start({{"converse", {{"lines", lines}}}});
  rig.bridge->hold_after(kRoom);
  std::optional<RecordingBridge::Entry> answer;
  std::size_t rounds = 0;
  {
    KeepingUp page(*rig.bridge);
    answer = rig.bridge->wait_answer(rig.dispatch("engine_converse", {{"conversation", "c"}, {"text", "t"}}),
                                     std::chrono::minutes(2));
    rounds = page.rounds();
  }
  ASSERT_TRUE(answer) << "the stream stalled after " << converse_events(*rig.bridge).size() << " lines";
  expect_resolved(*answer, std::to_string(kLines));
  EXPECT_EQ(rig.bridge->entries().back().kind, Kind::resolve);
  std::vector<std::string> got, sent;
  for (const auto& event : converse_events(*rig.bridge))
    got.push_back(event["seq"].dump() + " " + event["line"]["text"].get<std::string>());
  for (std::size_t i = 0; i < kLines; ++i) sent.push_back(std::to_string(i + 1) + " " + std::to_string(i));
  EXPECT_EQ(got, sent);
  // 3000 lines fill the room of 100 thirty times, but the stream need not wait after the last
  // filling, so at least 29 rounds are required.
  EXPECT_GE(rounds, kLines / kRoom - 1);
  EXPECT_LE(rig.bridge->most_held(), kRoom);
}

// An engine that streams one answer faster than the shell can read it, to a page that takes every
// event at once, so the stream's socket always has data waiting: a call started meanwhile is still
// answered while the stream runs, and the stream then ends because of it. The stream's bound is far
// more than the shell reads in the waits, so a call left waiting for the stream shows as a wait run
// out or a stream ended by its limit. The page keeps only the last few events, for memory's sake.
TEST_F(EngineCommands, ACallDuringAFullSpeedStreamIsAnsweredWhileItRuns) {
  start({{"converse", {{"until_request_chunks", 1 << 20}}}});
  rig.bridge->keep_last_events(8);
  const CallId stream = rig.dispatch("engine_converse", {{"conversation", "c"}, {"text", "t"}});
  // The stream must be running before the call starts; otherwise the call could be answered first
  // and prove nothing.
  ASSERT_TRUE(eventually([&] { return !rig.bridge->payloads("engine://converse").empty(); }));
  const CallId call = rig.dispatch("engine_call", {{"route", "x"}, {"body", 1}});
  const auto called = rig.bridge->wait_answer(call, std::chrono::minutes(1));
  ASSERT_TRUE(called) << "the call waited for the stream";
  EXPECT_EQ(called->kind, Kind::resolve) << called->text;
  const auto streamed = rig.bridge->wait_answer(stream, std::chrono::minutes(1));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->kind, Kind::resolve) << streamed->text;
  // Only the last eight events are kept, which is enough because the line that tells why the
  // stream ended is the last one.
  EXPECT_EQ(converse_events(*rig.bridge).back()["line"], json({{"t", "done"}, {"ended_by", "request"}}));
}

// A page that takes no more events partway through a stream, while the reply still comes or once
// it has all come: the stream stops as one panic, its call is answered with the internal error,
// and its request no longer counts as in flight.
TEST_F(EngineCommands, APageThatTakesNoMoreEventsEndsTheStreamAsOnePanic) {
  json short_reply = json::array();
  // Fifty lines with emits failing after ten: the whole reply may have arrived while most of it is
  // still to be delivered.
  for (int i = 0; i < 50; ++i) short_reply.push_back({{"t", "token"}, {"text", std::to_string(i)}});
  const struct {
    const char* name;
    json converse;
    std::size_t emits;
  } cases[] = {
      {"a short reply", {{"lines", short_reply}}, 10},
      {"an endless reply", {{"until_request_chunks", 1 << 20}}, 1000},
  };
  // Atomic because the hook may run on another thread than the test's.
  std::atomic<int> panics = 0;
  set_panic_hook([&] { ++panics; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{"converse", c.converse}});
    panics = 0;
    rig.bridge->keep_last_events(8);
    rig.bridge->fail_emits_after(c.emits);
    const auto answer =
        rig.bridge->wait_answer(rig.dispatch("engine_converse", {{"conversation", "c"}, {"text", "t"}}));
    ASSERT_TRUE(answer);
    expect_rejected(*answer, std::string(kInternalErrorText));
    // Waited for, not checked at once, so the count may drop a little after the answer arrives.
    EXPECT_TRUE(eventually([&] { return rig.state->with([](EngineState& s) { return s.in_flight; }) == 0; }));
    EXPECT_EQ(panics, 1);
  }
  // The hook refers to the local counter, so it must not stay installed after the test.
  set_panic_hook(nullptr);
}

// A loopback listener standing in for a proxy: it only counts who connects.
class CountingListener {
 public:
  CountingListener() {
    thread_ = std::thread([this] {
      // The 50 ms limit on each accept lets the thread see stop_ and end, so the join in the
      // destructor does not hang.
      while (!stop_)
        if (listener_.accept_one(std::chrono::milliseconds(50))) ++accepted_;
    });
  }
  ~CountingListener() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return listener_.url(); }
  int accepted() const { return accepted_; }

 private:
  test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST_F(EngineCommands, NoRequestGoesThroughAProxy) {
  start();
  CountingListener proxy;
  // The proxy variables are set in both spellings. The no_proxy pair is removed because an
  // inherited exemption for loopback addresses would keep requests off the proxy and let the test
  // pass for the wrong reason.
  ScopedEnv http("http_proxy", proxy.url()), upper("HTTP_PROXY", proxy.url()), all("ALL_PROXY", proxy.url()),
      all_lower("all_proxy", proxy.url()), no("no_proxy", std::nullopt), no_upper("NO_PROXY", std::nullopt);
  EXPECT_EQ(rig.call("engine_status").kind, Kind::resolve);
  EXPECT_EQ(rig.call("engine_call", {{"route", "x"}, {"body", 1}}).kind, Kind::resolve);
  EXPECT_EQ(rig.call("engine_converse", {{"conversation", "c"}, {"text", "t"}}).kind, Kind::resolve);
  EXPECT_EQ(proxy.accepted(), 0);
}

}  // namespace
}  // namespace mirval::test
