// The stand-in's machine, mode and packing routes: what the page's machine check, This computer
// screen and Pack and move stand on.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

namespace mirval::test {
namespace {

using json = nlohmann::json;

class StandInComputer : public testing::Test {
 protected:
  void start(const json& scenario) {
    engine_ = std::make_unique<StandInEngine>(home_.root(), scenario);
    engine_->start();
    ASSERT_TRUE(engine_->wait_for_handshake());
  }
  std::pair<long, json> post(const std::string& route, const json& body = json::object()) {
    const HttpReply reply = http_request("POST", engine_->base_url() + route, engine_->token(), body.dump());
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }

  TempHome home_;
  std::unique_ptr<StandInEngine> engine_;
};

TEST_F(StandInComputer, StatusCarriesTheScenariosMachineAndMode) {
  start({{"computer", {{"mode", "gpu"}, {"confirm", true}, {"gpu", "partly"}, {"low_memory", true}}}});
  const json status = post("/status").second;
  EXPECT_EQ(status["machine"]["gpu"], json({{"in_use", true}, {"partly", true}, {"device", "Stand-in Graphics 600"}}));
  EXPECT_EQ(status["machine"]["ram"]["ok"], false);
  EXPECT_EQ(status["mode"]["mode"], "gpu");
  EXPECT_EQ(status["mode"]["confirm"], true);
  EXPECT_EQ(status["mode"]["download_mb"], 5200);

  EXPECT_EQ(post("/mode/confirm").first, 200);
  EXPECT_EQ(post("/status").second["mode"]["confirm"], false);
  const auto [again, refusal] = post("/mode/confirm");
  EXPECT_EQ(again, 400);
  EXPECT_EQ(refusal["error"], "no download waits for a go-ahead");
  EXPECT_EQ(post("/mode/choose", {{"mode", nullptr}}).second, json({{"mode", {{"next_start", nullptr}}}}));
  EXPECT_EQ(post("/mode/choose", {{"mode", "warp"}}).first, 400);
}

TEST_F(StandInComputer, WithoutModesTheKeyIsAbsentAndAModeMayNotWait) {
  start({{"computer", {{"mode", "absent"}}}});
  EXPECT_FALSE(post("/status").second.contains("mode"));

  StandInEngine refused(home_.root(), {{"computer", {{"mode", "null"}, {"confirm", true}}}});
  refused.start();
  EXPECT_FALSE(refused.wait_for_handshake());
  const auto status = refused.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

TEST_F(StandInComputer, PackingCarriesTheBeingAwayAndClosesThisCopyForGood) {
  start(json::object());
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", ""}}).second["error"], "there is no being here yet");
  ASSERT_EQ(post("/birth", {{"name", "Ada"}, {"nature", "calm"}}).first, 200);
  ASSERT_EQ(post("/perceive", {{"kind", "text"}, {"text", "A poem"}}).first, 200);
  EXPECT_EQ(post("/export/show").first, 400);
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", "/no/such/folder"}}).first, 400);

  const std::filesystem::path folder = home_.root() / "packs";
  std::filesystem::create_directories(folder);
  const auto [status, reply] = post("/export", {{"password", "pw"}, {"folder", folder.string()}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply, json({{"path", (folder / "Ada.export").string()}, {"encrypted", true}, {"signed", true}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Ada.export"));
  EXPECT_EQ(post("/status").second["closed"], true);
  EXPECT_EQ(post("/export/show").first, 200);
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", folder.string()}}).second["error"],
            "this being has already moved");

  // Killed and started again, this copy stays closed.
  engine_.reset();
  start(json::object());
  EXPECT_EQ(post("/status").second["closed"], true);
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", folder.string()}}).second["error"],
            "this being has already moved");

  // Another computer unpacks the whole being, without its private key.
  TempHome other;
  StandInEngine there(other.root());
  there.start();
  ASSERT_TRUE(there.wait_for_handshake());
  const json body = {{"path", (folder / "Ada.export").string()}, {"password", "pw"}};
  const HttpReply imported = http_request("POST", there.base_url() + "/import", there.token(), body.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json arrived = json::parse(imported.body);
  EXPECT_EQ(arrived["name"], "Ada");
  EXPECT_EQ(arrived["nature"], "calm");
  EXPECT_EQ(arrived["degradation"], "D1");
  EXPECT_EQ(arrived["memory_brief"], json({{"episodes", 1}}));
  const HttpReply status_there = http_request("POST", there.base_url() + "/status", there.token(), "{}");
  EXPECT_EQ(json::parse(status_there.body)["closed"], false);
}

}  // namespace
}  // namespace mirval::test
