// "app-settings.json": the strict reader, the pretty writer, the replace-by-rename and the two
// commands' texts and log events.
#include "update/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Runs the settings reader and writer against real files in a temporary home and compares the
// returned text, the bytes left on disk and the failure lines in updates.log. A fixture starts
// with an existing folder but no settings file, so a test first writes the input it needs, then
// calls update_settings to read or set_update_settings to save. Both return compact JSON, while
// the file itself gets one member per line. The folder and the state of a fixture belong together
// and are passed to both calls.
struct SettingsFolder {
  test::TempHome home;
  // Built from home, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path folder = home.root() / "local";
  SharedState state;

  SettingsFolder() { fs::create_directories(folder); }
  fs::path file() const { return folder / "app-settings.json"; }
  void write(const std::string& text) const { test::write_file(file(), text); }
  // A missing log reads as empty text, so tests can compare or search it without checking for the
  // file first.
  std::string log() const { return fs::exists(folder / "updates.log") ? test::read_file(folder / "updates.log") : ""; }
  std::size_t logged_failures() const {
    std::size_t n = 0;
    // Each step reads the log again and searches from one past the last hit; at is an index, not a
    // pointer, so it outlives the temporary string. The pattern takes in the line end, so a
    // message with more text after it is not counted.
    for (auto at = log().find(" settings failed (local storage error)\n"); at != std::string::npos;
         at = log().find(" settings failed (local storage error)\n", at + 1))
      ++n;
    return n;
  }
};

TEST(UpdateSettings, MissingFileGivesTheDefaultsAndCreatesNothing) {
  SettingsFolder s;
  auto answer = update_settings(s.folder, s.state);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer.value(), R"({"check_for_updates_automatically":true})");
  EXPECT_TRUE(fs::is_empty(s.folder));

  // An object without the flag gives the same default as no file, and whitespace around and inside
  // it is accepted.
  s.write("\r\n\t {} \n");
  EXPECT_EQ(update_settings(s.folder, s.state).value(), R"({"check_for_updates_automatically":true})");
}

TEST(UpdateSettings, SaveWritesTheFlagFirstAndKeepsOtherMembersInByteOrder) {
  SettingsFolder s;
  s.write(R"({"zeta": {"b": [1, 2.5, {}], "a": []}, "check_for_updates_automatically": false,
              "Alpha": "\u00e9\/", "dup": 1, "\u0064up": 2, "Check_For_Updates_Automatically": false, "\u0062eta": 0})");
  // Ordered by the decoded names; each member as it was written, the last of a repeated name.
  const std::string compact =
      R"("Alpha":"\u00e9\/","Check_For_Updates_Automatically":false,"\u0062eta":0,"\u0064up":2,)"
      R"("zeta":{"b":[1,2.5,{}],"a":[]}})";
  // The answer drops whitespace between tokens, but inside zeta "b" stays ahead of "a": sorting
  // applies to the top level.
  EXPECT_EQ(update_settings(s.folder, s.state).value(), R"({"check_for_updates_automatically":false,)" + compact);

  auto saved = set_update_settings(s.folder, s.state, true);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved.value(), R"({"check_for_updates_automatically":true,)" + compact);
  // On disk the value of zeta keeps its inner spacing, unlike in the answer, and no newline
  // follows the closing brace.
  EXPECT_EQ(test::read_file(s.file()),
            "{\n"
            "  \"check_for_updates_automatically\": true,\n"
            "  \"Alpha\": \"\\u00e9\\/\",\n"
            "  \"Check_For_Updates_Automatically\": false,\n"
            "  \"\\u0062eta\": 0,\n"
            "  \"\\u0064up\": 2,\n"
            "  \"zeta\": {\"b\": [1, 2.5, {}], \"a\": []}\n"
            "}");
  EXPECT_EQ(s.log(), "");
}

TEST(UpdateSettings, OtherMembersKeepTheirTextThroughALoadAndASave) {
  struct Case {
    std::string value, compact;
  };
  // Values that a round trip through a number type would damage: 1e400 overflows a double, 1e-400
  // underflows to zero, 30 digits exceed 64 bits, and 1.50 would lose its last zero. The string
  // cases check that spaces, brackets and escaped quotes inside quotes survive compaction. A
  // nested object keeps both of its "a" members, though repeats at the top level collapse to the
  // last.
  const Case cases[] = {
      {"1e400", "1e400"},
      {"-1E+400", "-1E+400"},
      {"1e-400", "1e-400"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890.000000000000000000001",
       "-123456789012345678901234567890.000000000000000000001"},
      {"-0", "-0"},
      {"-0.0e0", "-0.0e0"},
      {"1.50", "1.50"},
      {R"("\u00e9\uD83D\uDE00\/\"\\ \t\u0000")", R"("\u00e9\uD83D\uDE00\/\"\\ \t\u0000")"},
      {"\"é 😀\"", "\"é 😀\""},
      {"{\n    \"b\" : [ 1e400 , { } ],\r\n\t\"a\": null, \"a\": true\n  }", R"({"b":[1e400,{}],"a":null,"a":true})"},
      {"[ ]", "[]"},
      {"[[[\"]\", \"\\\" \"]]]", R"([[["]","\" "]]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    SettingsFolder s;
    // The flag is stored as false and after x, so the expected answer proves that it was read
    // rather than defaulted, and that it is moved to the front.
    s.write("{\"x\": " + c.value + ", \"check_for_updates_automatically\" : false}");
    auto read = update_settings(s.folder, s.state);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.value(), R"({"check_for_updates_automatically":false,"x":)" + c.compact + "}");
    const std::string file = "{\n  \"check_for_updates_automatically\": true,\n  \"x\": " + c.value + "\n}";
    ASSERT_TRUE(set_update_settings(s.folder, s.state, true));
    EXPECT_EQ(test::read_file(s.file()), file);
    // A second save finds and writes the same.
    ASSERT_TRUE(set_update_settings(s.folder, s.state, true));
    EXPECT_EQ(test::read_file(s.file()), file);
  }
}

TEST(UpdateSettings, SavingTheStoredValueRewritesTheFile) {
  SettingsFolder s;
  s.write(R"({"check_for_updates_automatically":false})");
  ASSERT_TRUE(set_update_settings(s.folder, s.state, false));
  // The input was on one line, so the new layout shows that the file was written even though the
  // flag did not change.
  EXPECT_EQ(test::read_file(s.file()), "{\n  \"check_for_updates_automatically\": false\n}");
  EXPECT_FALSE(fs::exists(s.folder / "app-settings.json.tmp"));

  // A missing folder is created with the file.
  SettingsFolder fresh;
  // Two levels are missing here, so creating just the last folder would not be enough.
  const fs::path deeper = fresh.folder / "not" / "yet";
  ASSERT_TRUE(set_update_settings(deeper, fresh.state, true));
  EXPECT_EQ(test::read_file(deeper / "app-settings.json"), "{\n  \"check_for_updates_automatically\": true\n}");
}

TEST(UpdateSettings, UnreadableFilesFailBothCommandsAndStayAsTheyAre) {
  // Each text must be refused whole. A repeated flag is an error even when both values agree or
  // one name is escaped, whereas other repeated members are accepted. The form feed and the byte
  // order mark are not JSON whitespace, and 200 nested arrays exceed the accepted depth. The text
  // ending in a NUL passes its length, 8, because a plain literal would stop at the NUL and leave
  // a valid object.
  const std::string unreadable[] = {
      "",
      "  ",
      "[]",
      "\"text\"",
      "null",
      R"({"check_for_updates_automatically":"false"})",
      R"({"check_for_updates_automatically":null})",
      R"({"check_for_updates_automatically":0})",
      R"({"check_for_updates_automatically":true,"check_for_updates_automatically":true})",
      R"({"check_for_updates_automatically":true)",
      R"({"a":1} {"b":2})",
      R"({"a":1} x)",
      "\xEF\xBB\xBF{}",
      "{\"a\":\"\xff\"}",
      "\f{}",
      "{\"a\":1,}",
      "{\"deep\":" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"check_for_updates_automatically":true,"check_for_updates_\u0061utomatically":true})",
      std::string("{\"a\":1}\0", 8),
      // Values outside the JSON grammar.
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":+1})",
      R"({"a":1e})",
      R"({"a":-})",
      R"({"a":NaN})",
      R"({"a":Infinity})",
      R"({"a":tru})",
      R"({"a":'x'})",
      R"({"a":"\x"})",
      R"({"a":"\u12"})",
      R"({"a":"\ud800"})",
      R"({"a":"\ud800\u0041"})",
      R"({"a":"\udc00"})",
      "{\"a\":\"tab\there\"}",
      R"({"a":"open})",
      R"({"a":[1,]})",
      R"({"a":[1 2]})",
      R"({"a" 1})",
      R"({1:2})",
      R"({"a":1 // note
})",
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
  };
  // A fresh fixture for each text keeps the failure count from carrying over between cases.
  for (const auto& text : unreadable) {
    SettingsFolder s;
    s.write(text);
    auto read = update_settings(s.folder, s.state);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "Update settings could not be read.");
    auto saved = set_update_settings(s.folder, s.state, true);
    ASSERT_FALSE(saved) << text;
    EXPECT_EQ(saved.error(), "Update settings could not be saved. Check free space and folder permissions.");
    // A save must not replace a file it cannot parse, since the other members in it would be lost.
    EXPECT_EQ(test::read_file(s.file()), text);
    // One line from the read and one from the save.
    EXPECT_EQ(s.logged_failures(), 2u) << text;
    EXPECT_FALSE(fs::exists(s.folder / "app-settings.json.tmp"));
  }
}

TEST(UpdateSettings, AFolderALinkOrAFifoInPlaceOfTheFileIsUnreadable) {
  SettingsFolder folder_case;
  fs::create_directory(folder_case.file());
  SettingsFolder link_case;
  // The target holds valid settings, so the refusal can come from the link alone and not from the
  // content.
  test::write_file(link_case.home.root() / "elsewhere.json", R"({"check_for_updates_automatically":false})");
  fs::create_symlink(link_case.home.root() / "elsewhere.json", link_case.file());
  SettingsFolder fifo_case;
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did so
  // would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo_case.file().c_str(), 0600), 0);

  for (SettingsFolder* s : {&folder_case, &link_case, &fifo_case}) {
    EXPECT_EQ(update_settings(s->folder, s->state).error(), "Update settings could not be read.");
    EXPECT_FALSE(set_update_settings(s->folder, s->state, true));
    EXPECT_EQ(s->logged_failures(), 2u);
  }
  EXPECT_EQ(test::read_file(link_case.home.root() / "elsewhere.json"), R"({"check_for_updates_automatically":false})");
  // A rename over the path would have replaced the link itself and left the target untouched, so
  // both are checked.
  EXPECT_TRUE(fs::is_symlink(link_case.file()));
}

TEST(UpdateSettings, AFailedWriteKeepsThePreviousFile) {
  SettingsFolder s;
  const std::string before = "{\"check_for_updates_automatically\": false, \"x\": 1}";
  s.write(before);
  // A folder where the temporary file goes: the write fails, the settings stay.
  fs::create_directory(s.folder / "app-settings.json.tmp");
  auto saved = set_update_settings(s.folder, s.state, true);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Update settings could not be saved. Check free space and folder permissions.");
  EXPECT_EQ(test::read_file(s.file()), before);
  // One failure, because this test makes no separate read call.
  EXPECT_EQ(s.logged_failures(), 1u);

  // The next save, with the way clear, overwrites a stale temporary file.
  fs::remove(s.folder / "app-settings.json.tmp");
  test::write_file(s.folder / "app-settings.json.tmp", "stale");
  ASSERT_TRUE(set_update_settings(s.folder, s.state, true));
  // x comes from the earlier file, not from the stale temporary one, whose text is gone.
  EXPECT_EQ(test::read_file(s.file()), "{\n  \"check_for_updates_automatically\": true,\n  \"x\": 1\n}");
}

TEST(UpdateSettings, WithoutStorageBothCommandsFailAndLogNothing) {
  SharedState state;
  // With no folder both commands give the same message, unlike the storage errors above, which
  // differ between reading and saving.
  EXPECT_EQ(update_settings(std::nullopt, state).error(), "Update storage is unavailable.");
  EXPECT_EQ(set_update_settings(std::nullopt, state, true).error(), "Update storage is unavailable.");
  // There is no folder to hold a log here, so the check looks at the warnings kept in the shared
  // state.
  EXPECT_TRUE(state.with([](EngineState& s) { return s.warnings.empty(); }));
}

}  // namespace
}  // namespace mirval
