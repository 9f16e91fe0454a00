// The stand-in engine is the rig every engine test stands on: prove it speaks the engine's surface.
#include "support/stand_in.hpp"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace mirval::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(StandIn, HandshakeComesOnceItListensAndRecordsArgv) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  EXPECT_GT(engine.port(), 0);
  EXPECT_FALSE(engine.token().empty());

  const HttpReply status = http_request("GET", engine.base_url() + "/status", engine.token());
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_TRUE(json::parse(status.body).contains("name"));

  const auto records = engine.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["kind"], "argv");
  EXPECT_EQ(records.front()["argv"], json(default_engine_args(home.root())));
}

TEST(StandIn, RefusesRequestsWithoutTheToken) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  for (const std::string token : {"", "wrong"}) {
    const HttpReply reply = http_request("POST", engine.base_url() + "/status", token, "{}");
    EXPECT_EQ(reply.status, 401) << "token '" << token << "'";
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error"));
  }
}

TEST(StandIn, StreamsScriptedChunksAndRecordsTheRequest) {
  TempHome home;
  StandInEngine engine(home.root(), {{"converse", {{"chunks", {"{\"t\":\"tok", "en\"}\n{\"t\":\"done\"}\n"}}}}});
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  const std::string body = R"({"continue_from":null,"said_id":false,"text":"hi"})";
  const HttpReply reply = http_request("POST", engine.base_url() + "/converse", engine.token(), body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"t\":\"token\"}\n{\"t\":\"done\"}\n");

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/converse");
  EXPECT_EQ(requests[0]["body"], body);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + engine.token());
}

TEST(StandIn, ShutdownAnswers202ThenExits) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  EXPECT_EQ(http_request("POST", engine.base_url() + "/shutdown", engine.token(), "{}").status, 202);
  const auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(StandIn, ExitsWithTheScriptedCodeBeforeTheHandshake) {
  TempHome home;
  StandInEngine engine(home.root(), {{"exit_before_handshake", 3}});
  engine.start();
  EXPECT_FALSE(engine.wait_for_handshake(10s));
  const auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

}  // namespace
}  // namespace mirval::test
