/*
 * Checks the answers of three application commands, called by name through a CommandRig that hands
 * back how the call ended and its text. A resolved answer's text is JSON, a rejected one's is the
 * plain error message. Each test builds its own rig, and a change to its context or state between
 * two calls shows in the next answer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/app_commands.hpp"
#include "support/command_rig.hpp"

namespace mirval::test {
namespace {

using nlohmann::json;
using Kind = RecordingBridge::Kind;

TEST(AppInfo, HashesTheExecutableAndCopiesTheLogPath) {
  CommandRig rig;
  rig.context.executable = rig.home.root() / "program";
  write_file(rig.context.executable, "abc");
  const std::string log = rig.state->with([](EngineState& s) { return *s.diagnostic_log; });
  const auto answer = rig.call("app_info");
  EXPECT_EQ(answer.kind, Kind::resolve);
  // Compared as text, so the key order and the lack of spaces count too. The digest is the
  // well-known SHA-256 of the three bytes "abc".
  EXPECT_EQ(answer.text, R"({"built_at":)" + std::to_string(kBuiltAt) +
                             R"(,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",)"
                             R"("diagnostic_log":)" +
                             json(log).dump() + "}");

  // An empty diagnostic_log still gives the key, with null as its value.
  rig.state->with([](EngineState& s) { s.diagnostic_log.reset(); });
  EXPECT_NE(rig.call("app_info").text.find(R"("diagnostic_log":null})"), std::string::npos);

  std::filesystem::remove(rig.context.executable);
  const auto missing = rig.call("app_info");
  EXPECT_EQ(missing.kind, Kind::reject);
  EXPECT_EQ(missing.text, "No such file or directory");
}

TEST(AppInfo, TheRunningProgramHashesTheSameTwice) {
  CommandRig rig;
  const auto first = rig.call("app_info");
  ASSERT_EQ(first.kind, Kind::resolve);
  const std::string sha = json::parse(first.text)["sha256"];
  EXPECT_EQ(sha.size(), 64u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(json::parse(rig.call("app_info").text)["sha256"], sha);
}

TEST(LicenceText, ReturnsOnlyValidUtf8) {
  CommandRig rig;
  rig.context.paths.resource_dir = rig.home.root() / "resources";
  const auto licence = rig.context.paths.resource_dir / "legal" / "EULA.txt";
  EXPECT_EQ(rig.call("licence_text").kind, Kind::reject);  // missing
  write_file(licence, "Licence \xE2\x80\x93 terms\n");
  const auto answer = rig.call("licence_text");
  EXPECT_EQ(answer.kind, Kind::resolve);
  EXPECT_EQ(json::parse(answer.text), "Licence \xE2\x80\x93 terms\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, and neither the letter t nor the end of the
  // text can continue it.
  write_file(licence, "Latin-1 \xE9t\xE9");
  EXPECT_EQ(rig.call("licence_text").kind, Kind::reject);
}

TEST(ReportAnswer, HandsTheMailLinkToTheSystem) {
  CommandRig rig;
  std::vector<std::string> opened;
  rig.context.support_address = "help@example.org";
  rig.context.open_link = [&](const std::string& uri) -> Status {
    opened.push_back(uri);
    return success();
  };
  const auto answer = rig.call("report_answer", {{"brain", ""}, {"answer", "a&b"}});
  EXPECT_EQ(answer.kind, Kind::resolve);
  EXPECT_EQ(answer.text, "null");
  ASSERT_EQ(opened.size(), 1u);
  // The expected link comes from report_mail_link itself, so this checks that the command passes
  // on its inputs, the empty brain included, and not the link's format.
  EXPECT_EQ(opened[0], report_mail_link("help@example.org", MIRVAL_VERSION, "", "a&b"));

  // The opener's error reaches the caller with its text unchanged.
  rig.context.open_link = [](const std::string&) -> Status { return fail("No application handles mailto links"); };
  const auto refused = rig.call("report_answer", {{"brain", "b"}, {"answer", "a"}});
  EXPECT_EQ(refused.kind, Kind::reject);
  EXPECT_EQ(refused.text, "No application handles mailto links");
}

}  // namespace
}  // namespace mirval::test
