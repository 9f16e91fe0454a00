// The result rules of a being action: which output line is the answer, and what a failure says.
#include <gtest/gtest.h>

#include "being/being_action.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// The unsafe-restore message names this folder's parent, where the safety copy lies, and not the
// folder itself.
const std::filesystem::path kBeing = "/home/ana/.local/share/com.mirval.desktop/being";
const std::string kRestoreUnsafe =
    "Restore could not finish safely. Keep any being-before-restore safety copy in "
    "/home/ana/.local/share/com.mirval.desktop. Your being has been left stopped; do not remove the safety copy.";

// No code stands for a child ended by a signal, which is a failure even when the output holds a
// good answer.
BeingActionOutput out(std::string bytes, std::optional<int> code = 0) { return {std::move(bytes), code}; }

// The answer is the last line that is not blank, parsed as JSON. Spaces and tabs leave a line
// blank, but a vertical tab does not: its line is taken as the answer and fails to parse. An error
// member makes a failure even when it is null or false, and only a text is passed on as the
// message. A missing or non-boolean restart_allowed counts as true, except for restore, where it
// counts as false.
TEST(BeingActionResult, FindsTheAnswerAndJudgesIt) {
  // A row with a value expects success, and its message and restart_allowed are not looked at. The
  // other rows give the message to expect, and leave restart_allowed out where it is true.
  const struct {
    const char* what;
    BeingActionOutput output;
    const char* action;
    std::optional<json> value;  // success
    std::string message;        // else
    bool restart_allowed = true;
  } cases[] = {
      {"progress, answer, blank lines", out("{\"progress\":1}\n{\"path\":\"/b\"}\n \t\n\n"), "backup",
       json{{"path", "/b"}}},
      {"answer ending in CR", out("{\"ok\":true}\r\n"), "verify", json{{"ok", true}}},
      {"bare number", out("42\n"), "backup", json(42)},
      {"no line end", out("{\"ok\":1}"), "restore", json{{"ok", 1}}},
      {"empty output, verify", out(""), "verify", {}, std::string(kNotProcessedCheckText)},
      {"empty output, backup", out(""), "backup", {}, std::string(kNotProcessedCheckText)},
      {"empty output, restore", out(""), "restore", {}, kRestoreUnsafe, false},
      {"vertical tab is the answer", out("{\"ok\":1}\n\v\n"), "backup", {}, std::string(kNotProcessedCheckText)},
      {"form feed beside the value", out("{\"ok\":1}\f\n"), "restore", {}, kRestoreUnsafe, false},
      {"binary junk", out(std::string("\x00\xff{\n", 4)), "verify", {}, std::string(kNotProcessedCheckText)},
      {"byte-order mark before the value",
       out("\xEF\xBB\xBF{\"ok\":true}\n"),
       "backup",
       {},
       std::string(kNotProcessedCheckText)},
      {"byte-order mark, restore", out("{\"p\":1}\n\xEF\xBB\xBF{\"ok\":true}\n"), "restore", {}, kRestoreUnsafe, false},
      {"error null", out("{\"error\":null}\n"), "backup", {}, std::string(kNotProcessedText)},
      {"error false, restore", out("{\"error\":false}\n"), "restore", {}, std::string(kNotProcessedText), false},
      {"exit 1, no error", out("{\"ok\":true}\n", 1), "restore", {}, std::string(kNotProcessedText), false},
      {"killed by a signal", out("{\"ok\":true}\n", std::nullopt), "backup", {}, std::string(kNotProcessedText)},
      {"error text, restart no",
       out("{\"error\":\"Disk full.\",\"restart_allowed\":false}\n", 1),
       "backup",
       {},
       "Disk full.",
       false},
      {"restart not a boolean", out("{\"error\":\"Bad.\",\"restart_allowed\":\"no\"}\n", 1), "verify", {}, "Bad."},
      {"restart not a boolean, restore",
       out("{\"error\":\"Bad.\",\"restart_allowed\":\"no\"}\n"),
       "restore",
       {},
       "Bad.",
       false},
      {"restart allowed, restore", out("{\"error\":\"Bad.\",\"restart_allowed\":true}\n"), "restore", {}, "Bad."},
      {"empty error text", out("{\"error\":\"\"}\n"), "backup", {}, ""},
      {"Restore is not restore", out("{\"error\":\"x\"}\n"), "Restore", {}, "x"},
      {"lines before the answer do not count", out("{\"error\":\"old\"}\n{\"ok\":true}\n"), "backup",
       json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For example, the error "Bad." with restart_allowed "no" gives the message "Bad." both times,
    // but allows the restart after verify and forbids it after restore.
    const auto result = being_action_result(c.output, c.action, kBeing);
    if (c.value) {
      // The text after << is built only when the check fails, so error() is not called on a good
      // result. A failed ASSERT ends the whole test, so the rows after it do not run.
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value(), *c.value);
    } else {
      ASSERT_FALSE(result.ok()) << result.value();
      EXPECT_EQ(result.error().message, c.message);
      EXPECT_EQ(result.error().restart_allowed, c.restart_allowed);
    }
  }
}

TEST(BeingActionResult, AChildThatNeverStartedAllowsTheRestartForEveryAction) {
  // No output object is not the same as empty output: nothing ran, so even restore allows the
  // restart, which it forbids after empty output.
  for (const char* action : {"backup", "verify", "restore"}) {
    const auto result = being_action_result(std::nullopt, action, kBeing);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, kWorkerStartText);
    EXPECT_TRUE(result.error().restart_allowed) << action;
  }
}

TEST(BeingActionResult, AHugeOutputEndsInItsAnswer) {
  std::string bytes;
  // The progress lines come to 528,890 bytes and are not JSON, so success needs the search to
  // reach the last line and parse that one.
  for (int i = 0; i < 20000; ++i) bytes += "progress line number " + std::to_string(i) + "\n";
  bytes += "{\"path\":\"/x\"}\n";
  const auto result = being_action_result(out(bytes), "backup", kBeing);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value()["path"], "/x");
}

}  // namespace
}  // namespace mirval
