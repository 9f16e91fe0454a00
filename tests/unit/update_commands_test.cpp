// The six inline update commands through the dispatcher, and the start-up prune's log lines.
#include <gtest/gtest.h>

#include "package/embedded_assets.hpp"
#include "support/command_rig.hpp"
#include "update/installer_cache.hpp"
#include "update/pending_update.hpp"
#include "update/startup.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using Kind = test::RecordingBridge::Kind;

// A command rig with the two folders the update commands use, both inside the temporary home.
// Commands are called by name as the page would call them, and a test then looks at the answer
// text, the shared state or the files left behind. Neither folder is created here, so each test
// starts from a first run.
struct UpdateRig : test::CommandRig {
  fs::path local = home.state_home() / "com.mirval.desktop";
  fs::path roaming = home.data_home() / "com.mirval.desktop";

  // Tests that need the storage to be missing reset this again.
  UpdateRig() { context.update_storage = local; }
  // A wrong kind of answer is recorded as a failure but the text is still returned, so the
  // caller's own comparison runs too and shows what came back.
  std::string resolved(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer.kind, Kind::resolve) << name << ": " << answer.text;
    return answer.text;
  }
  std::string rejected(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call(name, args);
    EXPECT_EQ(answer.kind, Kind::reject) << name << ": " << answer.text;
    return answer.text;
  }
  // A missing log reads as empty, so "nothing was logged" can be checked without asking first
  // whether the file exists.
  std::string update_log() const {
    return fs::exists(local / "updates.log") ? test::read_file(local / "updates.log") : "";
  }
  // Puts an update in the state as if a check had found it. Only the version carries meaning; the
  // other fields are fillers and the descriptor is default-constructed, so this suits commands
  // that report or postpone an update, not one that installs it.
  void set_pending(const std::string& version) {
    state->with([&](EngineState& s) {
      s.pending_update = std::make_shared<PendingUpdate>(
          PendingUpdate{UpdateRecord{{version, "t", "u", "s", "", ""}, {}, nullptr}, UniqueFd()});
    });
  }
};

// The dump adds the quotes and escapes, so the notes can be spliced straight into an expected JSON
// text.
std::string notes_json() { return nlohmann::json(std::string(release_notes_text())).dump(); }

// Each state is asked twice, without and with a waiting update, to show that the update changes
// the version in the answer and never the idle flag.
TEST(UpdateStatus, IdleOnlyWhenNothingOwnsTheEngine) {
  struct Case {
    const char* what;
    std::function<void(EngineState&)> arrange;
    const char* answer;
  };
  const Case cases[] = {
      {"quiet", [](EngineState&) {}, R"({"idle":true,"version":null})"},
      {"request in flight", [](EngineState& s) { s.in_flight = 1; }, R"({"idle":false,"version":null})"},
      {"being work",
       [](EngineState& s) {
         // Work of the being sets both flags, while the next case sets busy alone. Either way the
         // engine is not idle.
         s.busy = true;
         s.being_work = true;
       },
       R"({"idle":false,"version":null})"},
      {"installing", [](EngineState& s) { s.busy = true; }, R"({"idle":false,"version":null})"},
      {"closing", [](EngineState& s) { s.closing = true; }, R"({"idle":false,"version":null})"},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, so flags set by one arrangement cannot reach the next.
    UpdateRig rig;
    rig.state->with(c.arrange);
    EXPECT_EQ(rig.resolved("update_status"), c.answer) << c.what;
    rig.set_pending("1.5.0-rc.1");
    std::string with_update = c.answer;
    // Swaps the four characters of null for a quoted version: {"idle":true,"version":null} becomes
    // {"idle":true,"version":"1.5.0-rc.1"}.
    with_update.replace(with_update.find("null"), 4, "\"1.5.0-rc.1\"");
    EXPECT_EQ(rig.resolved("update_status"), with_update) << c.what;
  }
}

TEST(UpdateStatus, PostponingLogsOnlyWhileAnUpdateWaits) {
  UpdateRig rig;
  EXPECT_EQ(rig.resolved("postpone_update"), "null");
  EXPECT_EQ(rig.update_log(), "");
  rig.set_pending("1.5.0");
  EXPECT_EQ(rig.resolved("postpone_update"), "null");
  EXPECT_EQ(rig.resolved("postpone_update"), "null");
  const std::string log = rig.update_log();
  // A line is a 20-byte stamp plus the 16 bytes of " user postponed\n", so 36 in all. The second
  // line's text therefore starts at 36 + 20 = 56.
  ASSERT_EQ(log.size(), 2 * 36u) << log;
  EXPECT_EQ(log.substr(20, 16), " user postponed\n");
  EXPECT_EQ(log.substr(56, 16), " user postponed\n");
  // Postponing only leaves a log line; the update stays pending and can be offered again.
  EXPECT_EQ(rig.resolved("update_status"), R"({"idle":true,"version":"1.5.0"})");

  // Without storage the command still succeeds, and the lost log line shows up as a warning in the
  // state.
  UpdateRig no_storage;
  no_storage.context.update_storage.reset();
  no_storage.set_pending("1.5.0");
  EXPECT_EQ(no_storage.resolved("postpone_update"), "null");
  no_storage.state->with([](EngineState& s) {
    EXPECT_EQ(s.warnings,
              std::vector<std::string>{"The update log could not be saved. Check free space and folder permissions."});
  });
}

TEST(UpdateSettingsCommands, AnswerCompactJsonAndRefuseAMissingFlag) {
  UpdateRig rig;
  EXPECT_EQ(rig.resolved("update_settings"), R"({"check_for_updates_automatically":true})");
  EXPECT_EQ(rig.resolved("set_update_settings", {{"checkForUpdatesAutomatically", false}}),
            R"({"check_for_updates_automatically":false})");
  EXPECT_EQ(rig.resolved("update_settings"), R"({"check_for_updates_automatically":false})");
  // The text "true" is not taken for a boolean, and the refusal must name the flag. Leaving the
  // flag out is refused as well.
  const std::string refused = rig.rejected("set_update_settings", {{"checkForUpdatesAutomatically", "true"}});
  EXPECT_NE(refused.find("checkForUpdatesAutomatically"), std::string::npos) << refused;
  rig.rejected("set_update_settings");
  // Still false, so neither refused call touched the file. The file is indented by two spaces,
  // while the answers above are compact.
  EXPECT_EQ(test::read_file(rig.local / "app-settings.json"), "{\n  \"check_for_updates_automatically\": false\n}");
  EXPECT_EQ(rig.update_log(), "");

  // From here each command must refuse by itself. The check has a longer text than the other
  // three, so the messages cannot be merged into one.
  rig.context.update_storage.reset();
  EXPECT_EQ(rig.rejected("update_settings"), "Update storage is unavailable.");
  EXPECT_EQ(rig.rejected("set_update_settings", {{"checkForUpdatesAutomatically", true}}),
            "Update storage is unavailable.");
  EXPECT_EQ(rig.rejected("check_for_updates"),
            "Update storage is unavailable. Check free space and folder permissions.");
  EXPECT_EQ(rig.rejected("install_update"), "Update storage is unavailable.");
}

// The stored version is trimmed, Unicode spaces included, and then compared for equality with the
// running one. Any difference makes the notice due, even a newer version such as 0.4.0 or a mere
// "v" in front. A file that is blank after trimming counts like no file, and then the notice is
// due only if a being exists.
TEST(ReleaseNotes, NoticeIsDueAfterAnUpdateOrForABeingWithoutASeenVersion) {
  struct Case {
    std::optional<std::string> seen;  // none: no file
    bool being_exists;
    bool updated;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {std::nullopt, true, true},
      {"0.3.6", true, false},
      {"0.3.6\r\n", true, false},
      {"\xe2\x80\x83\t0.3.6\n\xc2\xa0", false, false},  // em space, tab, no-break space
      {"0.3.5", false, true},
      {"0.4.0", false, true},
      {"v0.3.6", false, true},
      {"", true, true},
      {"", false, false},
      {" \r\n", true, true},
  };
  for (const auto& c : cases) {
    UpdateRig rig;
    // Without a seen version not even the folder is made, which covers reading from a path that
    // does not exist.
    if (c.seen) {
      fs::create_directories(rig.roaming);
      test::write_file(rig.roaming / "seen-version.txt", *c.seen);
    }
    rig.state->with([&](EngineState& s) { s.being_exists = c.being_exists; });
    // The whole answer is compared, so key order and the running version 0.3.6 are fixed here too.
    EXPECT_EQ(rig.resolved("release_info"), R"({"notes":)" + notes_json() + R"(,"updated":)" +
                                                (c.updated ? "true" : "false") + R"(,"version":"0.3.6"})")
        << c.seen.value_or("(none)");
  }
}

TEST(ReleaseNotes, SeenStoresExactlyTheRunningVersion) {
  UpdateRig rig;
  rig.state->with([](EngineState& s) { s.being_exists = true; });
  EXPECT_EQ(rig.resolved("release_seen"), "null");
  EXPECT_EQ(test::read_file(rig.roaming / "seen-version.txt"), "0.3.6");
  // A being exists, so before the call the notice was due; storing the version is what turns it
  // off.
  EXPECT_NE(rig.resolved("release_info").find(R"("updated":false)"), std::string::npos);
  // Longer than the new content on purpose: a write that did not replace the whole file would
  // leave " and some more text" behind the version.
  test::write_file(rig.roaming / "seen-version.txt", "0.3.5 and some more text");
  EXPECT_EQ(rig.resolved("release_seen"), "null");
  EXPECT_EQ(test::read_file(rig.roaming / "seen-version.txt"), "0.3.6");
}

TEST(ReleaseNotes, UnreadableOrUnwritableFilesGiveTheirTexts) {
  UpdateRig not_utf8;
  fs::create_directories(not_utf8.roaming);
  // The byte 0xff never occurs in UTF-8. The file must be reported as unreadable, not taken for a
  // different version that makes the notice due.
  test::write_file(not_utf8.roaming / "seen-version.txt", "0.3.6\xff");
  EXPECT_EQ(not_utf8.rejected("release_info"), "The previous version could not be read.");

  UpdateRig folder;
  // A folder with the file's name exists but can be neither read nor replaced as a file.
  fs::create_directories(folder.roaming / "seen-version.txt");
  EXPECT_EQ(folder.rejected("release_info"), "The previous version could not be read.");
  EXPECT_EQ(folder.rejected("release_seen"), "The version notice could not be saved.");

  UpdateRig link;
  fs::create_directories(link.roaming);
  test::write_file(link.home.root() / "elsewhere", "0.3.6");
  // The target holds a perfectly good version, so the refusals below come from the link itself and
  // not from what it points to.
  fs::create_symlink(link.home.root() / "elsewhere", link.roaming / "seen-version.txt");
  EXPECT_EQ(link.rejected("release_info"), "The previous version could not be read.");
  EXPECT_EQ(link.rejected("release_seen"), "The version notice could not be saved.");
  EXPECT_EQ(test::read_file(link.home.root() / "elsewhere"), "0.3.6");

  UpdateRig blocked;
  // Only the parent is created, because the next line needs the roaming folder's own name for a
  // regular file.
  fs::create_directories(blocked.roaming.parent_path());
  test::write_file(blocked.roaming, "a file where the folder goes");
  EXPECT_FALSE(blocked.rejected("release_seen").empty());

  UpdateRig unresolved;
  // With no roaming folder known, both commands fail before any file is involved and give the same
  // text.
  unresolved.context.paths.roaming_dir.reset();
  EXPECT_EQ(unresolved.rejected("release_info"), "unknown path");
  EXPECT_EQ(unresolved.rejected("release_seen"), "unknown path");
}

TEST(StartupPrune, RecordsRemovalsAndFailuresInTheUpdateLog) {
  UpdateRig removed;
  const fs::path cache = removed.local / "updater-cache";
  fs::create_directories(cache);
  test::write_file(cache / "installer.bin", "x");
  // The cached installer is for 0.3.6, the same version passed below as the running one, so it has
  // nothing left to update and is removed together with its metadata.
  test::write_file(cache / "installer.json", *encode_metadata(Metadata{Artifact{"0.3.6", "t", "u", "s"}, "h"}));
  prune_installer_cache_at_start(removed.local, *removed.state, cache, "0.3.6");
  // Dropping the 20-byte stamp and comparing all the rest also proves that there is just one line.
  EXPECT_EQ(removed.update_log().substr(20), " cached installer removed\n");
  EXPECT_TRUE(fs::is_empty(cache));

  UpdateRig kept;
  // A cache that was never made is the normal case at start: it is not an event for the log, and
  // pruning must not create the folder.
  prune_installer_cache_at_start(kept.local, *kept.state, kept.local / "updater-cache", "0.3.6");
  EXPECT_EQ(kept.update_log(), "");
  EXPECT_FALSE(fs::exists(kept.local / "updater-cache"));

  UpdateRig invalid;
  fs::create_directories(invalid.local / "updater-cache");
  // An unfinished JSON array, so the metadata cannot be parsed and the prune records a failure
  // instead of a removal.
  test::write_file(invalid.local / "updater-cache" / "installer.json", "[");
  prune_installer_cache_at_start(invalid.local, *invalid.state, invalid.local / "updater-cache", "0.3.6");
  EXPECT_EQ(invalid.update_log().substr(20), " cache failed (invalid response)\n");
}

}  // namespace
}  // namespace mirval
