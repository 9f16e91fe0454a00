/*
 * Runs the check and install flow end to end against a local HTTP server, a throwaway signer and a
 * temporary home, then compares the answer, the update log, the engine state and the files left on
 * disk. One fixture supplies the paths, the server's routes and the shared engine state. A typical
 * test offers a version, calls the check, reads the log and looks at what is pending; install
 * tests go on from there, since an install needs a check that left an installer pending. Reading
 * the log also empties it, so steps within one test must read it in order.
 */
#include "update/update_flow.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "engine/launch.hpp"
#include "engine/output.hpp"
#include "platform/named_lock.hpp"
#include "support/engine_host.hpp"
#include "support/failing_allocation.hpp"
#include "support/file_size_limit.hpp"
#include "support/installer_files.hpp"
#include "support/recording_bridge.hpp"
#include "support/temp_home.hpp"
#include "support/test_signer.hpp"
#include "support/update_server.hpp"
#include "update/install_update.hpp"
#include "update/pending_update.hpp"
#include "update/settings.hpp"
#include "update/startup.hpp"
#include "update/update_check.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Lines = std::vector<std::string>;

// The members depend on their order: those below the home take their paths from it, and the
// installer's text contains the path in ran. Members are built from the top down and destroyed
// from the bottom up, so the home is there before the server uses it and goes after it.
class UpdateFlowTest : public ::testing::Test {
 protected:
  test::TempHome home;
  test::UpdateServer server{home.root() / "server", test::process_certificates()};
  // Its public key goes into the feed that app() builds, so what this object signs verifies. A
  // second TestSigner has another key and stands for a signature that does not.
  test::TestSigner signer;
  // Not const, because one test swaps in the state of a host with a running engine; check() and
  // pending() then work on that one.
  StateRef state = make_engine_state();
  const fs::path storage = home.root() / "local";
  const fs::path lock_file = home.root() / "MIRVAL-update-check.lock";
  // The script writes a .tmp file and renames it to this path, so once the path exists its line is
  // complete. Tests can wait for it to exist and then read it without catching half a line.
  const fs::path ran = home.root() / "installer-ran";
  // A stand-in installer: records how it was started.
  const std::string installer =
      "#!/bin/sh\necho \"$0|$*\" > '" + ran.string() + ".tmp'\nmv '" + ran.string() + ".tmp' '" + ran.string() + "'\n";
  // Counted by the hook in app() instead of ending the test process: 1 after an install that
  // started, still 0 after those that failed.
  int exits = 0;

  // The file is written before the offer because both must agree: the signature covers the same
  // bytes the server sends.
  void SetUp() override {
    fs::create_directories(storage);
    test::write_file(home.root() / "installer.bin", installer);
    offer(signer.signature(installer, "version:0.4.0"));
  }

  // The endpoint offers the version (0.4.0) at "/installer" with this signature, sent in pieces of
  // 64 KiB chunk_delay seconds apart.
  void offer(const std::string& signature, const std::string& path = "/installer", double chunk_delay = 0,
             const std::string& version = "0.4.0") {
    // A test that changes installer.bin must call this again with a signature over the new bytes,
    // or the download no longer verifies. A path other than "/installer" has no route here, which
    // is how a test gets an HTTP error for the download while the manifest itself still reads
    // well.
    server.set_routes(
        {{"/latest.json",
          {{"status", 200},
           {"body", json{{"version", version},
                         {"platforms", {{"linux-x86_64", {{"url", server.url(path)}, {"signature", signature}}}}}}
                        .dump()}}},
         {"/installer",
          {{"status", 200}, {"body_file", (home.root() / "installer.bin").string()}, {"chunk_delay", chunk_delay}}}});
  }

  // Builds a new object at each call, all on the same storage, lock and server, so two calls act
  // like two requests of one program. The running version 0.3.6 is below the offered 0.4.0, which
  // makes the offer an update. Without an argument installer_root keeps its default, and the
  // installer is then put under storage in "updater-install".
  std::shared_ptr<const UpdateApp> app(fs::path installer_root = {}) {
    auto a = std::make_shared<UpdateApp>();
    a->storage = storage;
    a->feed = UpdateFeed{{server.url("/latest.json")}, signer.public_key(), "passive", false};
    a->running_version = "0.3.6";
    a->lock_file = lock_file;
    a->ca_file = test::process_certificates().ca_file;
    if (!installer_root.empty()) a->installer_root = installer_root;
    // Holds the fixture by pointer, so the object must not be used after the test has ended.
    a->exit_program = [this] { ++exits; };
    return a;
  }

  // This entry point tries the lock itself: while another holder has it, the answer is
  // busy_other_window, or busy for an automatic check.
  Result<UpdateCheckResult> check(bool automatic = false) {
    return check_for_updates_locked({app(), state, automatic});
  }

  // The update log's lines without their time stamps; emptied for the next step.
  Lines take_log() {
    // No file means nothing was logged since the last call, so a silent step compares equal to
    // Lines{}.
    const fs::path file = storage / "updates.log";
    if (!fs::exists(file)) return {};
    std::istringstream in(test::read_file(file));
    fs::remove(file);
    Lines lines;
    // The first 21 characters are the time stamp and its separator. A line shorter than that makes
    // substr throw, which fails the test instead of passing a malformed line.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(21));
    return lines;
  }

  // Copies the shared pointer inside with() and hands it out, so the update stays alive for the
  // caller even if the state drops it meanwhile. Null when nothing is pending.
  std::shared_ptr<PendingUpdate> pending() {
    return state->with([](EngineState& s) { return s.pending_update; });
  }
  // Needs a pending update, so tests assert that first where it may be missing. It reads through
  // the held descriptor and not by path, so it shows what would be installed even when the cache
  // has no such file any more.
  std::string pending_bytes() { return test::read_fd(pending()->installer.get()); }
  // Plants an update that has nothing but its bytes. Tests use it as a marker: null after the
  // check means the check cleared it, non-null means it was kept.
  void set_pending(std::string_view bytes) {
    auto update = std::make_shared<PendingUpdate>();
    update->installer = test::file_holding(bytes);
    state->with([&](EngineState& s) { s.pending_update = update; });
  }
};

// A failed result is reported here with its error text and then gives "", so the caller's
// comparison fails too and value() is never called on an error.
std::string status_of(const Result<UpdateCheckResult>& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? update_check_result_json(r.value()) : "";
}

// Status 204 is the endpoint's way of saying there is nothing newer. The planted update must go,
// or an install could still start an installer that is no longer offered.
TEST_F(UpdateFlowTest, NoUpdateEmptiesThePendingUpdate) {
  server.set_routes({{"/latest.json", {{"status", 204}}}});
  set_pending("earlier");
  EXPECT_EQ(status_of(check()), R"({"status":"no_update"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "no update"}));
  EXPECT_EQ(pending(), nullptr);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The version comes from running_version in app(). The size is asserted first because the index
  // would otherwise reach into an empty list.
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "MIRVAL/0.3.6");
}

// Three checks on one cache: the first fills it, the second reuses it, the third finds it damaged.
// The server's count of "/installer" requests goes 1, 1, 2, which proves reuse independently of
// the log.
TEST_F(UpdateFlowTest, DownloadsOnceThenReusesTheCachedInstaller) {
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "download started", "download finished",
                               "signature ok"}));
  ASSERT_NE(pending(), nullptr);
  EXPECT_EQ(pending_bytes(), installer);
  EXPECT_EQ(pending()->update.download_time_limit, kUpdateRequestLimit);
  EXPECT_TRUE(fs::exists(storage / "updater-cache" / "installer.json"));

  // The manifest is asked for again, but the installer comes from disk after both its hash and its
  // signature have been tested once more.
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  EXPECT_EQ(take_log(),
            (Lines{"check started", "update available 0.4.0", "hash ok", "signature ok", "cached installer reused"}));
  EXPECT_EQ(pending_bytes(), installer);
  EXPECT_EQ(server.count("/installer"), 1u);

  // A cached installer that no longer matches its record is dropped and downloaded again.
  test::write_file(storage / "updater-cache" / "installer.bin", "damaged");
  // The hash is compared before the signature, so damaged bytes log "hash failed" with no
  // signature line until the new download is verified.
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "hash failed", "download started",
                               "download finished", "signature ok"}));
  EXPECT_EQ(server.count("/installer"), 2u);
}

TEST_F(UpdateFlowTest, AVersionTheCheckAcceptsIsCachedAndReusedAtTheNextStart) {
  // A manifest version the log shows as invalid but the check reads: a tag with a leading "v".
  offer(signer.signature(installer, "version:v0.4.0"), "/installer", 0, "v0.4.0");
  const fs::path cache = storage / "updater-cache";
  const auto start = [&] {
    StateRef started = make_engine_state();
    // Each start gets a new state, so the cache folder is all that carries over. The prune runs
    // first, with the running version 0.3.6, and must keep the installer for v0.4.0; if it dropped
    // it, the second start would download again and the count below would be 2.
    prune_installer_cache_at_start(storage, *started, cache, "0.3.6");
    startup_update_check(app(), started, std::chrono::milliseconds(10));
    return started;
  };

  auto first = start();
  EXPECT_EQ(take_log(), (Lines{"check started", "update available [invalid version]", "download started",
                               "download finished", "signature ok"}));
  auto second = start();
  EXPECT_EQ(take_log(), (Lines{"check started", "update available [invalid version]", "hash ok", "signature ok",
                               "cached installer reused"}));
  EXPECT_EQ(server.count("/installer"), 1u);
  for (const auto& s : {first, second}) {
    // Reads both values in one with() call. With nothing pending the bytes are "", so the
    // comparison fails cleanly instead of following a null pointer.
    const auto [bytes, warnings] = s->with([](EngineState& e) {
      return std::pair(e.pending_update ? test::read_fd(e.pending_update->installer.get()) : "", e.warnings);
    });
    EXPECT_EQ(bytes, installer);
    EXPECT_TRUE(warnings.empty());
  }
}

TEST_F(UpdateFlowTest, DownloadsThatCannotBeWrittenFailAndLeaveNothingBehind) {
  // The download goes to disk as it arrives, in the cache folder: where that cannot be written,
  // there is no update.
  test::write_file(storage / "updater-cache", "a file where the cache folder belongs");
  // The marker shows that a failed download also clears what an earlier check had left pending,
  // unlike a failed check of the manifest, which keeps it.
  set_pending("earlier");
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kDownloadFailedText);
  // Two steps hit the same obstacle: looking for a cached installer logs "cache failed" and goes
  // on, then the download finds no place to write and ends the check.
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "cache failed (local storage error)",
                               "download started", "download failed (local storage error)"}));
  EXPECT_EQ(pending(), nullptr);
  // Frees the name so that the cache folder can be made in the next part.
  fs::remove(storage / "updater-cache");

  // A full disk part way: the partial download is removed, and the next check downloads anew.
  const std::string big = installer + "# " + std::string(256 * 1024, 'p') + "\n";
  test::write_file(home.root() / "installer.bin", big);
  offer(signer.signature(big, "version:0.4.0"));
  {
    // The block ends the limit before anything else is written. The installer is over 256 KiB, so
    // writing stops at 64 KiB with part of the file on disk, which is the state the clean-up has
    // to handle.
    test::FileSizeLimit limit(64 * 1024);  // below the installer, above the update log
    failed = check();
  }
  ASSERT_FALSE(failed);
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "download started",
                               "download failed (local storage error)"}));
  EXPECT_FALSE(fs::exists(storage / "updater-cache" / "installer.part"));
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "download started", "download finished",
                               "signature ok"}));
  EXPECT_EQ(test::read_file(storage / "updater-cache" / "installer.bin"), big);
  EXPECT_EQ(pending_bytes(), big);
  // Neither failure leaves a warning in the state; the caller has already had the error as its
  // answer.
  EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }), std::vector<std::string>{});
}

TEST_F(UpdateFlowTest, ACacheThatCannotBeCompletedStillGivesTheUpdate) {
  // A folder where the record goes, which no clear can remove: the verified download is still
  // what is pending, held open, and its file (as large as an installer can be) is not left behind.
  fs::create_directories(storage / "updater-cache" / "installer.json.part");
  // The file inside matters: an empty folder could be removed by a plain delete, and the record
  // could then be written after all.
  test::write_file(storage / "updater-cache" / "installer.json.part" / "x", "");
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  // The cache fails twice, once when it is looked at before the download and once when the
  // verified installer should be recorded. Neither ends the check, and the second leaves the
  // warning tested below.
  EXPECT_EQ(take_log(),
            (Lines{"check started", "update available 0.4.0", "cache failed (local storage error)", "download started",
                   "download finished", "signature ok", "cache failed (local storage error)"}));
  ASSERT_NE(pending(), nullptr);
  EXPECT_EQ(pending_bytes(), installer);
  EXPECT_FALSE(fs::exists(storage / "updater-cache" / "installer.json"));
  EXPECT_FALSE(fs::exists(storage / "updater-cache" / "installer.part"));
  EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }),
            std::vector<std::string>{std::string(kCacheSaveWarning)});
}

TEST_F(UpdateFlowTest, FailedDownloadsLeaveNothingPendingOrCached) {
  struct Case {
    std::string signature, path;
    Lines tail;
  };
  // The first case has a good signature but a path with no route, so it fails before any bytes
  // arrive. The second sends the right bytes signed with another key, so the download finishes and
  // the signature is what stops it.
  const Case cases[] = {
      {signer.signature(installer, "version:0.4.0"),
       "/gone",
       {"download started", "download failed (HTTP status error)"}},
      {test::TestSigner().signature(installer, "version:0.4.0"),
       "/installer",
       {"download started", "download finished", "signature failed", "download failed (signature check error)"}},
  };
  for (const auto& c : cases) {
    offer(c.signature, c.path);
    // Planted again in each round, since the round before has cleared it.
    set_pending("earlier");
    auto result = check();
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), kDownloadFailedText);
    Lines expected{"check started", "update available 0.4.0"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(take_log(), expected) << c.path;
    EXPECT_EQ(pending(), nullptr) << c.path;
    EXPECT_FALSE(fs::exists(storage / "updater-cache" / "installer.json")) << c.path;
  }
}

TEST_F(UpdateFlowTest, CheckFailuresAndTheAutomaticSetting) {
  server.set_routes({{"/latest.json", {{"status", 500}}}});
  set_pending("earlier");
  auto failed = check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCheckFailedText);
  EXPECT_EQ(take_log(), (Lines{"check started", "check failed (HTTP status error)"}));
  EXPECT_NE(pending(), nullptr) << "a failed check keeps what was pending";

  // Other members, a number beyond a double's range among them, do not keep the setting from being read.
  test::write_file(storage / "app-settings.json", R"({"check_for_updates_automatically": false, "n": 1e400})");
  // Taken after the failed check, so an unchanged count later shows that neither the disabled nor
  // the unreadable setting let a request out.
  const auto before = server.requests().size();
  EXPECT_EQ(status_of(check(true)), R"({"status":"disabled"})");
  EXPECT_EQ(server.requests().size(), before);
  EXPECT_EQ(take_log(), Lines{});

  // A setting that cannot be read is not taken for "on": the automatic check fails with its own
  // text and logs no "check started".
  test::write_file(storage / "app-settings.json", "{not json");
  auto unreadable = check(true);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), kAutomaticSettingsFailedText);
  EXPECT_EQ(take_log(), Lines{"settings failed (local storage error)"});
  EXPECT_EQ(server.requests().size(), before);

  // A check the person asks for does not read the settings.
  offer(signer.signature(installer, "version:0.4.0"));
  EXPECT_EQ(status_of(check()), R"({"status":"ready","version":"0.4.0"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "download started", "download finished",
                               "signature ok"}));

  // While closing neither check goes further: the automatic one does not even read the settings.
  state->with([](EngineState& s) { s.closing = true; });
  for (const bool automatic : {false, true}) {
    EXPECT_EQ(status_of(check(automatic)), R"({"status":"busy"})") << automatic;
    EXPECT_EQ(take_log(), Lines{}) << automatic;
  }
  // The unreadable file is left byte for byte as it was; no check replaces it with defaults.
  EXPECT_EQ(test::read_file(storage / "app-settings.json"), "{not json");
}

TEST_F(UpdateFlowTest, TheLockHeldElsewhereRefusesAtOnce) {
  {
    auto held = ExclusiveLock::try_acquire(lock_file);  // opened afresh, so excluded like another process
    ASSERT_TRUE(held && held.value());
    // The same held lock gives two answers: a check the person asked for names the other window,
    // an automatic one just says busy.
    EXPECT_EQ(status_of(check()), R"({"status":"busy_other_window"})");
    EXPECT_EQ(status_of(check(true)), R"({"status":"busy"})");
    // Nothing is pending here, which by itself would give kInstallNotReadyText. Getting the lock's
    // text instead shows that the lock is tried before the pending update is looked at.
    auto install = install_update(*app(), state);
    ASSERT_FALSE(install);
    EXPECT_EQ(install.error(), kInstallLockHeldText);
    EXPECT_EQ(server.requests().size(), 0u);
  }
  // The block above has ended and released the lock, so this check goes through.
  EXPECT_EQ(status_of(run_update_check({app(), state, false})), R"({"status":"ready","version":"0.4.0"})");
  // Given back after the check: the next one is not refused.
  EXPECT_EQ(status_of(check_for_updates(app(), state)), R"({"status":"ready","version":"0.4.0"})");

  // A lock file that cannot be opened, here for want of its folder, is an error with its own text
  // and not "busy": no one else holds it.
  auto no_lock = std::make_shared<UpdateApp>(*app());
  no_lock->lock_file = home.root() / "missing" / "x.lock";
  auto refused = check_for_updates(no_lock, state);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUpdateLockFailedText);
}

TEST_F(UpdateFlowTest, TheLockHeldByAnotherProcessRefusesAtOnce) {
  // flock(1) holds the lock in a process of its own until the test lets go, or its home is gone.
  const fs::path held = home.root() / "held", release = home.root() / "release";
  // The inner shell gets "sh" as $0, then the held, release and home paths as $1, $2 and $3. It
  // touches the held file after flock has the lock, so seeing that file proves the lock is taken.
  // The trailing & lets std::system return at once while the holder lives on.
  const std::string holder = "flock -n '" + lock_file.string() +
                             "' sh -c 'touch \"$1\"; while [ ! -e \"$2\" ] && [ -d \"$3\" ]; do sleep 0.1; done' sh '" +
                             held.string() + "' '" + release.string() + "' '" + home.root().string() +
                             "' >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(holder.c_str()), 0);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(held); }));

  // A check that waited for the lock would still be waiting when the holder is told to go.
  auto refused = std::async(std::launch::async, [&] {
    return std::pair(status_of(check_for_updates(app(), state)), status_of(run_update_check({app(), state, true})));
  });
  const bool answered = refused.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Must come before the assertion. If the check were waiting for the lock and the test returned
  // first, the future's destructor would wait for the check, the check for the holder, and the
  // holder for a file nobody writes.
  test::write_file(release, "");
  ASSERT_TRUE(answered) << "the check waited for the lock";
  EXPECT_EQ(refused.get(),
            std::pair(std::string(R"({"status":"busy_other_window"})"), std::string(R"({"status":"busy"})")));
  EXPECT_EQ(server.requests().size(), 0u);
  EXPECT_EQ(take_log(), Lines{});

  // The holder looks for the release file every 0.1 seconds, so the lock comes free a little
  // later. The lock taken by this probe is given back when the lambda returns.
  ASSERT_TRUE(test::eventually([&] {
    auto lock = ExclusiveLock::try_acquire(lock_file);
    return lock && lock.value();
  }));
  EXPECT_EQ(status_of(check_for_updates(app(), state)), R"({"status":"ready","version":"0.4.0"})");
}

TEST_F(UpdateFlowTest, AShutdownDuringTheDownloadEndsTheCheckBusy) {
  // Slightly over 512 KiB in pieces of 64 KiB makes nine pieces, so with 0.2 seconds between them
  // the download lasts at least 1.6 seconds, long enough to set closing while it runs.
  const std::string large = installer + std::string(512 * 1024, '#');
  test::write_file(home.root() / "installer.bin", large);
  offer(signer.signature(large, "version:0.4.0"), "/installer", 0.2);
  set_pending("earlier");
  auto checking = std::async(std::launch::async, [&] { return check(); });
  // Waiting for the request puts the shutdown after the check's own test of closing; set earlier,
  // the check would have answered busy without downloading.
  ASSERT_TRUE(test::eventually([&] { return server.count("/installer") == 1; }));
  state->with([](EngineState& s) { s.closing = true; });

  // The download is not cut short: it finishes and verifies, and closing is then seen before the
  // update would become pending.
  EXPECT_EQ(status_of(checking.get()), R"({"status":"busy"})");
  EXPECT_EQ(take_log(), (Lines{"check started", "update available 0.4.0", "download started", "download finished",
                               "signature ok"}));
  EXPECT_EQ(pending(), nullptr);
  EXPECT_TRUE(fs::exists(storage / "updater-cache" / "installer.json")) << "the stored copy stays in the cache";
}

TEST_F(UpdateFlowTest, AnExitDuringTheDownloadRemovesWhatItHadWritten) {
  const std::string large = installer + std::string(512 * 1024, '#');
  test::write_file(home.root() / "installer.bin", large);
  offer(signer.signature(large, "version:0.4.0"), "/installer", 0.2);
  // Each way a check starts, given the process's one list of downloads under way, as the program
  // hands it to its start-up check and to the page's commands; the check's end to wait for.
  struct Way {
    const char* name;
    // Starts the check and returns a future that is ready once the check has ended, so both ways
    // can be waited for alike.
    std::function<std::future<void>(const std::shared_ptr<UnfinishedDownloads>&)> start;
  };
  const auto bridge = std::make_shared<test::RecordingBridge>();
  const Way ways[] = {
      {"the start-up check",
       [&](const std::shared_ptr<UnfinishedDownloads>& unfinished) {
         // Copied because app() returns a const object and the list has to be set on it. The task
         // captures the shared pointer by value, so the copy outlives this function.
         auto updates = std::make_shared<UpdateApp>(*app());
         updates->unfinished_downloads = unfinished;
         return std::async(std::launch::async, [this, updates] {
           (void)check_for_updates_locked({updates, state, false});
         });
       }},
      {"the page's check_for_updates",
       [&](const std::shared_ptr<UnfinishedDownloads>& unfinished) {
         CommandContext commands;
         commands.state = state;
         commands.bridge = bridge;
         commands.update_storage = storage;
         // Replaces the whole object with the test's own, so the command talks to the local server
         // and uses the fixture's paths. The list of downloads is passed separately, in the
         // context.
         commands.adjust_updates = [this](UpdateApp& updates) { updates = *app(); };
         commands.unfinished_downloads = unfinished;
         dispatch_command(commands, "check_for_updates", json::object(), 1);
         // The command's end shows as answer number 1 on the bridge, matching the id given to
         // dispatch_command.
         return std::async(std::launch::async, [bridge] { (void)bridge->wait_answer(1); });
       }},
  };
  const fs::path part = storage / "updater-cache" / "installer.part";
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    const auto unfinished = std::make_shared<UnfinishedDownloads>();
    auto checking = way.start(unfinished);
    ASSERT_TRUE(test::eventually([&] {
      std::error_code ec;
      // For a missing file file_size returns the largest value, which is above 0, so the error
      // code has to be tested as well. A non-empty file means the download has really begun to
      // write.
      return fs::file_size(part, ec) > 0 && !ec;
    }));
    unfinished->remove_files();  // what the program does once its window is gone
    EXPECT_FALSE(fs::exists(part));
    // Waits for the check to end before looking again, to show that it does not bring the partial
    // file back, and so that it cannot still run when the next way starts on the same folder.
    checking.get();  // the download ends as it can without its file
    EXPECT_FALSE(fs::exists(part));
    // The next way must begin with a download; a cached installer would leave no partial file to
    // wait for.
    ASSERT_TRUE(clear_installer_cache(storage / "updater-cache"));
  }
}

TEST_F(UpdateFlowTest, APanicInTheCheckIsReportedAndFreesTheLock) {
  try {
    // An exception thrown inside with() leaves the state unusable for later calls. It is caught
    // here so that the check is the one to meet the damaged state.
    state->with([](EngineState&) -> int { throw Panic("poison"); });
  } catch (const Panic&) {
  }
  auto checked = run_update_check({app(), state, false});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kCheckNotStartedText);
  // Taking the lock afresh proves the failed check gave it back. The first test says the attempt
  // itself worked, the second that the lock was free.
  auto lock = ExclusiveLock::try_acquire(lock_file);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock.value());
}

TEST_F(UpdateFlowTest, ASecondCopyNeitherChecksNorInstalls) {
  // Puts the state in the condition of a second window. The check, the install and the claim for
  // the start-up check must each refuse, with no request sent.
  state->with([](EngineState& s) {
    s.error = std::string(kDuplicateWindowText);
    s.second_window = true;
  });
  auto checked = check_for_updates(app(), state);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), kOtherWindowUpdateText);
  EXPECT_EQ(checked.error().size(), 79u);
  auto installed = install_update(*app(), state);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kOtherWindowUpdateText);
  EXPECT_FALSE(claim_startup_update_check(*state));
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(UpdateFlowTest, StartupCheckRunsOnceAndWarnsOnFailure) {
  server.set_routes({{"/latest.json", {{"status", 404}}}});
  startup_update_check(app(), state, std::chrono::milliseconds(10));
  // The first call claims the check on this state, so the second returns without a request and
  // without a second warning. A test that wants another start-up check needs a new state.
  startup_update_check(app(), state, std::chrono::milliseconds(10));
  EXPECT_EQ(server.count("/latest.json"), 1u);
  const auto warnings = state->with([](EngineState& s) { return s.warnings; });
  EXPECT_EQ(warnings, std::vector<std::string>{std::string(kCheckFailedText)});
}

TEST_F(UpdateFlowTest, InstallStartsTheInstallerAfterStoppingTheEngine) {
  // The install takes what this check left pending. The log is then emptied so that the install's
  // lines stand alone.
  ASSERT_TRUE(check());
  take_log();
  ASSERT_TRUE(install_update(*app(), state));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(take_log(), (Lines{"signature ok", "install started"}));
  const auto after = state->with([](EngineState& s) { return std::pair(s.closing, s.busy); });
  EXPECT_EQ(after, std::pair(true, true)) << "the hook stopped the engine; the shell stays busy";
  // The installer runs as a process of its own, so its output may come after install_update has
  // returned.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(ran); }));
  // The script prints "$0|$*": it was started through descriptor 3, not by a path in the cache,
  // and its one argument follows from the feed's "passive" mode.
  EXPECT_EQ(test::read_file(ran), "/dev/fd/3|--passive\n");
}

TEST_F(UpdateFlowTest, FailedInstallsLeaveTheShellUsable) {
  auto not_ready = install_update(*app(), state);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), kInstallNotReadyText);
  EXPECT_EQ(take_log(), Lines{});

  ASSERT_TRUE(check());
  take_log();
  // One request in flight is enough to refuse the install. The update stays pending, so the same
  // install can be tried once the count is back at 0, as it is below.
  state->with([](EngineState& s) { s.in_flight = 1; });
  not_ready = install_update(*app(), state);
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), kInstallNotReadyText);
  EXPECT_NE(pending(), nullptr);
  state->with([](EngineState& s) { s.in_flight = 0; });

  // The installer cannot be written: the update is pending again, and the engine was never stopped.
  auto failed = install_update(*app(home.root() / "missing" / "install"), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallFailedText);
  EXPECT_EQ(take_log(), (Lines{"signature ok", "install started", "install failed (local storage error)"}));
  ASSERT_NE(pending(), nullptr);
  // Both flags are back to false: busy was released after the failure and closing was never set,
  // so the shell can go on and try again.
  EXPECT_EQ(state->with([](EngineState& s) { return std::pair(s.busy, s.closing); }), std::pair(false, false));

  // Bytes that no longer match their signature are dropped.
  { std::ofstream(storage / "updater-cache" / "installer.bin", std::ios::app) << "tampered"; }
  // The pending descriptor is open on the cache file just appended to, so the change reaches the
  // bytes about to be installed. The braces close the stream first, which puts the text on disk.
  // "signature failed" comes with no "install started": the bytes are verified before anything is
  // started.
  failed = install_update(*app(), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallCheckFailedText);
  EXPECT_EQ(take_log(), Lines{"signature failed"});
  EXPECT_EQ(pending(), nullptr);
  EXPECT_FALSE(state->with([](EngineState& s) { return s.busy; }));
  EXPECT_EQ(exits, 0);
}

TEST_F(UpdateFlowTest, AnInstallerThatCannotStartAfterTheHookStaysPendingWithTheShellClosing) {
  // The file can be written and marked as a program, but the kernel cannot find its interpreter.
  // The failure therefore comes at the start itself, after the engine has been stopped, later than
  // in the tests where the folder is at fault.
  const std::string broken = "#!/nonexistent/interpreter\n";
  test::write_file(home.root() / "installer.bin", broken);
  offer(signer.signature(broken, "version:0.4.0"));
  ASSERT_TRUE(check());
  take_log();
  auto failed = install_update(*app(), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallFailedText);
  EXPECT_EQ(take_log(), (Lines{"signature ok", "install started", "install failed (local storage error)"}));
  ASSERT_NE(pending(), nullptr);
  EXPECT_EQ(pending_bytes(), broken);
  // Busy is released but closing stays set, because the engine is already stopped. With a folder
  // that cannot be written the pair is false, false.
  EXPECT_EQ(state->with([](EngineState& s) { return std::pair(s.busy, s.closing); }), std::pair(false, true));
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(fs::is_empty(storage / "updater-install")) << "the failed installer is left behind";

  // Closing is for good: a second try is refused before anything is written.
  failed = install_update(*app(), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallNotReadyText);
}

TEST_F(UpdateFlowTest, AFolderWhereProgramsCannotRunFailsTheInstallBeforeTheEngineStops) {
  const fs::path noexec = home.root() / "noexec";
  fs::create_directories(noexec);
  // Mounting needs rights the test may not have, so a refusal skips the test. MS_NOEXEC is what
  // matters: files can be written here but not run.
  if (::mount("tmpfs", noexec.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700,size=16m") != 0)
    GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
  // Unmounts on each way out of the test, a failed assertion included, and before the fixture
  // removes the home. MNT_DETACH lets the mount go even if something still has it open.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{noexec};

  test::EngineHost host;
  // From here check(), pending() and the install work on a state with a real engine, so the test
  // can see whether that engine survives.
  state = host.state;
  ASSERT_TRUE(start_engine(host.paths, state).ok());
  ASSERT_TRUE(wait_for_engine_ready(*state, std::chrono::seconds(20)));
  ASSERT_TRUE(check());
  take_log();
  auto failed = install_update(*app(noexec), state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstallFailedText);
  EXPECT_EQ(take_log(), (Lines{"signature ok", "install started", "install failed (local storage error)"}));
  ASSERT_NE(pending(), nullptr);
  EXPECT_EQ(state->with([](EngineState& s) { return std::pair(s.busy, s.closing); }), std::pair(false, false));
  // The flags alone would not prove it, so the process itself and its completed handshake are
  // looked at too.
  EXPECT_TRUE(test::process_alive(host.engine_pid())) << "the engine was stopped";
  EXPECT_TRUE(state->with([](EngineState& s) { return s.handshake.has_value(); }));
  EXPECT_TRUE(fs::is_empty(noexec)) << "the failed installer is left behind";
  state = make_engine_state();  // the host's state is let go of before the host settles
}

TEST_F(UpdateFlowTest, MemoryRunningOutAnywhereInTheCheckEndsItWithItsFailureLine) {
  // A check's allocations counted (one that downloads, an automatic one that reuses the cached
  // installer); then the same check with one of them failing, for a spread over all of them. Each
  // either fails at the step under way (the log ends with that step's failure line, the answer is
  // the flow's text, nothing is pending, no partial download is left) or, where the failed
  // allocation did not matter, succeeds as usual. Memory that runs out before "check started" is
  // written fails the check with nothing logged.
  struct Case {
    const char* name;
    bool cached, automatic;
    Lines usual;
    // The ways the runs of this case must end, taken together. The set is compared for equality at
    // the end, so an ending that no run reached fails the test just as an unexpected one does.
    std::set<std::string> endings;
  };
  const Case cases[] = {
      {"download",
       false,
       false,
       {"check started", "update available 0.4.0", "download started", "download finished", "signature ok"},
       {"nothing logged", "check failed (unknown error)", "download failed (unknown error)", "ready"}},
      {"cached installer, automatic",
       true,
       true,
       {"check started", "update available 0.4.0", "hash ok", "signature ok", "cached installer reused"},
       {"nothing logged", "check failed (unknown error)", "ready"}},
  };
  // Built once, outside the measured part, so its own allocations are neither counted nor made to
  // fail.
  const auto request_app = app();
  const fs::path cache = storage / "updater-cache", saved_cache = home.root() / "saved-cache";
  ASSERT_TRUE(check());  // the cache the second case starts from
  fs::copy(cache, saved_cache, fs::copy_options::recursive);
  test::write_file(storage / "app-settings.json", R"({"check_for_updates_automatically": true})");

  // An empty result means an exception left the check; its text is then in escaped, and the last
  // two members keep their defaults.
  struct Run {
    std::optional<Result<UpdateCheckResult>> result;
    std::string escaped;
    bool failed = false;
    std::uint64_t count = 0;
  };
  // With nth 0 nothing fails and the allocations are just counted. The failing allocator lives
  // inside the try block, so it is gone again before the test's own code allocates, and its
  // figures are read before that.
  const auto run = [&](std::uint64_t nth, bool automatic) {
    Run out;
    try {
      test::FailingAllocation failing(nth);
      out.result.emplace(check_for_updates_locked({request_app, state, automatic}));
      out.failed = failing.failed();
      out.count = failing.count();
    } catch (const std::exception& e) {
      out.escaped = e.what();
    }
    return out;
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each run the same start. Without it, a successful run of the download case would leave
    // a cached installer, and the next run would take another path with another number of
    // allocations.
    const auto reset = [&] {
      fs::remove_all(cache);
      if (c.cached) fs::copy(saved_cache, cache, fs::copy_options::recursive);
      fs::remove(storage / "updates.log");
      state->with([](EngineState& s) {
        s.pending_update.reset();
        s.warnings.clear();
      });
    };
    reset();
    const Run counted = run(0, c.automatic);
    ASSERT_TRUE(counted.result) << counted.escaped;
    ASSERT_EQ(status_of(*counted.result), R"({"status":"ready","version":"0.4.0"})");
    ASSERT_EQ(take_log(), c.usual);
    ASSERT_GT(counted.count, 0u) << "operator new is not the test's own";

    // One past the last allocation, so a run in which nothing should fail is among the picks.
    std::set<std::uint64_t> picks{counted.count + 1};
    // The first six are taken one by one, since memory has to run out very early for nothing to be
    // logged.
    for (std::uint64_t n = 1; n <= 6; ++n) picks.insert(n);
    // Spreads 32 picks evenly: with 1000 allocations they are 31, 62, 93 and so on up to 1000.
    // With 20 the first would be 0, which means counting only, so it is raised to 1. The set drops
    // duplicates, leaving at most 39 runs.
    for (std::uint64_t k = 1; k <= 32; ++k) picks.insert(std::max<std::uint64_t>(counted.count * k / 32, 1));
    std::set<std::string> endings;
    for (const std::uint64_t nth : picks) {
      SCOPED_TRACE("allocation " + std::to_string(nth) + " of " + std::to_string(counted.count));
      reset();
      const Run r = run(nth, c.automatic);
      const Lines log = take_log();
      if (!r.result) {
        ADD_FAILURE() << "escaped the check: " << r.escaped;
        continue;
      }
      EXPECT_EQ(state->with([](EngineState& s) { return s.warnings; }), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(cache / "installer.part"));
      // A run that succeeds must look just like the counted one: the same log, the same answer and
      // the whole installer pending.
      if (*r.result) {
        endings.insert("ready");
        EXPECT_EQ(status_of(*r.result), R"({"status":"ready","version":"0.4.0"})");
        EXPECT_EQ(log, c.usual);
        ASSERT_NE(pending(), nullptr);
        EXPECT_EQ(pending_bytes(), installer);
        continue;
      }
      EXPECT_TRUE(r.failed) << "failed with no allocation failing: " << r.result->error();
      EXPECT_EQ(pending(), nullptr);
      // The log decides which text is due: once "download started" is written the download's text
      // is expected, before that the check's. A cached installer is not downloaded, so its
      // failures count as the check's.
      const bool downloading = std::find(log.begin(), log.end(), "download started") != log.end();
      EXPECT_EQ(r.result->error(), downloading ? kDownloadFailedText : kCheckFailedText);
      if (log.empty()) {
        endings.insert("nothing logged");
        continue;
      }
      // The usual lines up to the failure, then the failure line of the step under way.
      const std::string last = downloading ? "download failed (unknown error)" : "check failed (unknown error)";
      endings.insert(last);
      EXPECT_EQ(log.back(), last);
      const Lines before(log.begin(), log.end() - 1);
      // Limited to the length of the usual log, so a longer one fails the comparison instead of
      // reading past the end. For example, "check started" followed by a failure line leaves one
      // line, compared with the first usual one.
      const auto kept = static_cast<std::ptrdiff_t>(std::min(before.size(), c.usual.size()));
      EXPECT_EQ(before, Lines(c.usual.begin(), c.usual.begin() + kept));
    }
    EXPECT_EQ(endings, c.endings);
  }
}

}  // namespace
}  // namespace mirval
