/*
 * Runs the updater end to end: a local TLS server plays the release host, and the tests follow one
 * update from the manifest check through the download and its verification to the start of the
 * installer. UpdaterTest covers the network half, where check() yields an UpdateRecord that
 * download_update then consumes, with a counting verifier that accepts one exact pairing of bytes,
 * signature and version. InstallerLaunch covers the local half, with shell scripts as installers
 * that write a report for the tests to read back. Its later tests cover the sweep of leftover
 * folders, and the last test covers the lock that keeps that sweep away from a running install.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/named_lock.hpp"
#include "support/engine_host.hpp"
#include "support/installer_files.hpp"
#include "support/temp_home.hpp"
#include "support/update_server.hpp"
#include "update/installer_launch.hpp"
#include "update/startup.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::UpdateServer;

const test::TestCertificates& certificates() { return test::process_certificates(); }

class UpdaterTest : public ::testing::Test {
 protected:
  test::TempHome home;
  UpdateServer server{home.root() / "server", certificates()};
  // Counts the verifier's calls, refused ones included, so a test can show that a failed download
  // never got as far as verification.
  std::atomic<int> verified{0};

  UpdaterSettings settings(const std::string& path = "/latest.json") {
    UpdaterSettings s;
    s.endpoints = {server.url(path)};
    s.running_version = "0.3.6";
    s.user_agent = "MIRVAL/0.3.6";
    s.request_time_limit = std::chrono::seconds(20);
    s.ca_file = certificates().ca_file;
    // Passes when the signature is "good:" followed by the file's exact bytes and the version is
    // 0.4.0. A file holding INSTALLER passes with good:INSTALLER, while TAMPERED under the same
    // signature fails. The lambda captures this, so the settings must not outlive the fixture.
    s.verify = [this](int installer, std::string_view signature, std::string_view version) -> Status {
      ++verified;
      if (signature == "good:" + test::read_fd(installer) && version == "0.4.0") return success();
      return fail("signature does not verify");
    };
    return s;
  }

  json manifest(const std::string& installer_path = "/installer", const std::string& signature = "good:INSTALLER") {
    return {{"status", 200},
            {"body",
             json{{"version", "0.4.0"},
                  {"platforms", {{"linux-x86_64", {{"url", server.url(installer_path)}, {"signature", signature}}}}}}
                 .dump()}};
  }

  // A failure to build the updater is returned the same way as a failure of the request, so
  // kind_of can look at either without knowing which step refused.
  Result<CheckOutcome, UpdaterFailure> check(UpdaterSettings s) {
    auto updater = Updater::build(std::move(s));
    if (!updater) return updater.failure();
    return updater.value().check();
  }
};

// An unexpected success marks the test as failed but still needs a value to return, so it yields
// request_building, a kind that none of these tests expects.
UpdaterFailureKind kind_of(const Result<CheckOutcome, UpdaterFailure>& r) {
  EXPECT_FALSE(r);
  return r ? UpdaterFailureKind::request_building : r.error().kind;
}

TEST_F(UpdaterTest, CheckAsksWithItsHeadersAndReadsTheAnswer) {
  server.set_routes({{"/latest.json", manifest()}});
  auto found = check(settings());
  ASSERT_TRUE(found) << found.error().message;
  const auto& record = std::get<UpdateRecord>(found.value());
  EXPECT_EQ(record.release.version, "0.4.0");
  EXPECT_EQ(record.release.url, server.url("/installer"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "MIRVAL/0.3.6");

  // A 204 is a successful check that finds no update, not a failure: the Result holds NoUpdate.
  server.set_routes({{"/latest.json", {{"status", 204}}}});
  found = check(settings());
  ASSERT_TRUE(found);
  EXPECT_TRUE(std::holds_alternative<NoUpdate>(found.value()));
}

TEST_F(UpdaterTest, CheckFailuresHaveTheirKinds) {
  server.set_routes({{"/500", {{"status", 500}, {"body", "oops"}}},
                     {"/huge", {{"status", 200}, {"body", std::string(kManifestLimit + 1, ' ')}}},
                     {"/garbage", {{"status", 200}, {"body", "<html>"}}},
                     {"/slow", {{"status", 200}, {"body", "{}"}, {"delay", 5}}},
                     {"/to-http", {{"redirect", "http://127.0.0.1:9/latest.json"}}}});
  EXPECT_EQ(kind_of(check(settings("/missing"))), UpdaterFailureKind::http_status);
  EXPECT_EQ(kind_of(check(settings("/500"))), UpdaterFailureKind::http_status);
  EXPECT_EQ(kind_of(check(settings("/huge"))), UpdaterFailureKind::invalid_manifest);
  EXPECT_EQ(kind_of(check(settings("/garbage"))), UpdaterFailureKind::invalid_manifest);
  EXPECT_EQ(kind_of(check(settings("/to-http"))), UpdaterFailureKind::http_failure);
  auto slow = settings("/slow");
  slow.request_time_limit = std::chrono::milliseconds(500);
  EXPECT_EQ(kind_of(check(slow)), UpdaterFailureKind::http_timeout);
}

TEST_F(UpdaterTest, RefusesWhatItCannotTrustBeforeSendingAnything) {
  auto untrusted = settings();
  untrusted.ca_file.reset();  // the system's store does not know the test authority
  EXPECT_EQ(kind_of(check(untrusted)), UpdaterFailureKind::http_failure);

  auto plain = settings();
  plain.endpoints = {"http://127.0.0.1:1/latest.json"};
  EXPECT_EQ(kind_of(check(plain)), UpdaterFailureKind::insecure_endpoint);
  auto none = settings();
  none.endpoints.clear();
  EXPECT_EQ(kind_of(check(none)), UpdaterFailureKind::no_endpoint);
  // Covers all three attempts: even the first, whose endpoint is the running server, must fail
  // before its request is sent.
  EXPECT_EQ(server.count("/latest.json"), 0u);
}

TEST_F(UpdaterTest, DownloadWritesTheBodyAsItComesThenVerifies) {
  test::write_file(home.root() / "installer.bin", "INSTALLER");
  server.set_routes({{"/latest.json", manifest()},
                     {"/installer", {{"status", 200}, {"body_file", (home.root() / "installer.bin").string()}}},
                     {"/other", {{"status", 200}, {"body", "TAMPERED"}}}});
  auto found = check(settings());
  ASSERT_TRUE(found);
  auto record = std::get<UpdateRecord>(found.value());
  int ends = 0;
  std::string chunks;
  UniqueFd file = test::file_holding("");
  auto written = download_update(
      record, file.get(), 1 << 20, [&](std::string_view c) { chunks.append(c); }, [&] { ++ends; });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written.value(), 9u);
  EXPECT_EQ(test::read_fd(file.get()), "INSTALLER");
  EXPECT_EQ(chunks, "INSTALLER");
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server.requests().back()["headers"]["Accept"], "application/octet-stream");

  record.release.url = server.url("/other");  // bytes that the signature does not cover
  file = test::file_holding("");
  // The chunk callback may be left empty. ends is carried over from the first download, so one
  // more call makes it 2.
  written = download_update(record, file.get(), 1 << 20, {}, [&] { ++ends; });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, UpdaterFailureKind::signature_invalid);
  EXPECT_EQ(ends, 2);  // the whole body came before the verification failed
}

TEST_F(UpdaterTest, DownloadFailuresNeverReachTheEndOfTheBody) {
  test::write_file(home.root() / "big.bin", std::string(1 << 20, 'x'));
  const auto big = (home.root() / "big.bin").string();
  server.set_routes({{"/latest.json", manifest()},
                     {"/gone", {{"status", 404}, {"body", "no"}}},
                     {"/cut", {{"status", 200}, {"body_file", big}, {"truncate", 1000}}},
                     {"/crawl", {{"status", 200}, {"body_file", big}, {"chunk_delay", 0.5}}},
                     {"/to-http", {{"redirect", "http://127.0.0.1:9/installer"}}},
                     {"/big", {{"status", 200}, {"body_file", big}}}});
  auto found = check(settings());
  ASSERT_TRUE(found);
  auto record = std::get<UpdateRecord>(found.value());
  // The default limit is 2 MiB, twice the 1 MiB body of big.bin, so only the case that lowers it
  // to 64 KiB can fail as oversized.
  struct Case {
    const char* path;
    UpdaterFailureKind kind;
    std::uint64_t limit = 1 << 21;
    bool writable = true;
  };
  for (const auto& c :
       {Case{"/gone", UpdaterFailureKind::http_status}, Case{"/cut", UpdaterFailureKind::http_failure},
        Case{"/crawl", UpdaterFailureKind::http_timeout}, Case{"/to-http", UpdaterFailureKind::http_failure},
        Case{"/big", UpdaterFailureKind::oversized_download, 64 * 1024},
        Case{"/big", UpdaterFailureKind::io, 1 << 21, false}}) {
    record.release.url = server.url(c.path);
    // The download has a time limit of its own, kept in the record; two seconds are too few for
    // /crawl, which pauses between chunks.
    record.download_time_limit = std::chrono::seconds(2);
    int ends = 0, chunks = 0;
    // Writes to a descriptor opened with O_RDONLY fail with EBADF, which gives the io case without
    // needing a full disk.
    UniqueFd file = c.writable ? test::file_holding("") : UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    auto written = download_update(
        record, file.get(), c.limit, [&](std::string_view) { ++chunks; }, [&] { ++ends; });
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().kind, c.kind) << c.path << ": " << written.error().message;
    EXPECT_EQ(ends, 0) << c.path;
    // An error answer's body must not be handed on as installer bytes: the "no" sent with the 404
    // never reaches the chunk callback.
    if (c.kind == UpdaterFailureKind::http_status) {
      EXPECT_EQ(written.error().message, "Download request failed with status: 404");
      EXPECT_EQ(chunks, 0);
    }
    // A body past the bound stops there: what was written stays within it.
    if (c.writable) {
      EXPECT_LE(test::read_fd(file.get()).size(), c.limit) << c.path;
    }
  }
  EXPECT_EQ(verified, 0);
}

// home comes first because the constant paths are derived from it during construction. The two
// report files lie beside root, not in it, so folders() does not list them among what an install
// left there.
class InstallerLaunch : public ::testing::Test {
 protected:
  test::TempHome home;
  const fs::path root = home.root() / "install";
  const fs::path out = home.root() / "installer-ran";
  const fs::path hook_mark = home.root() / "hook-ran";
  int exits = 0;

  // A script that records how it was started: its argv, its session and pid, its open
  // descriptors, what its descriptor 3 is, whether the hook ran first, and its own mark.
  // The descriptors are listed with builtins alone: a pipe or a command substitution would sit
  // in the listed shell itself while the listing runs. The glob's own directory descriptor is
  // closed again before the loop, and the check of each entry drops it.
  std::string recording_script(const std::string& mark) const {
    // The report has a fixed order that the tests rely on: $0 and arguments, session and pid,
    // descriptors, the target of descriptor 3, an optional hook-first, then the mark. It is
    // written to a .tmp file and renamed as the last step, so once the final name exists the
    // report is complete.
    return "#!/bin/sh\n"
           "{ echo \"$0|$*\"; echo \"session $(ps -o sid= -p $$ | tr -d ' ') pid $$\";"
           "  for fd in /proc/$$/fd/*; do [ -h \"$fd\" ] && printf '%s ' \"${fd##*/}\"; done;"
           "  echo; readlink /proc/$$/fd/3; test -e '" +
           hook_mark.string() + "' && echo hook-first; echo " + mark + "; } > '" + out.string() + ".tmp'\nmv '" +
           out.string() + ".tmp' '" + out.string() + "'\n";
  }
  // A record whose verifier takes the given bytes only, and whose hook marks that it ran.
  UpdateRecord record(const std::string& verified_bytes, std::function<void()> also = {}) {
    // The settings are shared with the returned record, which keeps the verifier and the hook
    // alive after this function ends.
    auto settings = std::make_shared<UpdaterSettings>();
    settings->verify = [verified_bytes](int fd, std::string_view, std::string_view) -> Status {
      if (test::read_fd(fd) == verified_bytes) return success();
      return fail("does not verify");
    };
    settings->before_exit = [this, also = std::move(also)] {
      test::write_file(hook_mark, "");
      if (also) also();
    };
    return UpdateRecord{{"0.4.0", "linux-x86_64", "https://h/i", "s", "", ""}, std::chrono::seconds(1), settings};
  }
  Result<Unit, UpdaterFailure> install(const UpdateRecord& r, const std::string& bytes, const fs::path& at) {
    // The source descriptor closes when this returns, perhaps before the started script has been
    // read, so the script must run from the placed copy.
    const UniqueFd source = test::file_holding(bytes);
    return install_update_record(r, source.get(), at, [&] { ++exits; });
  }
  // The private folders in the root.
  std::vector<fs::path> folders() const {
    std::vector<fs::path> found;
    if (fs::exists(root))
      for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path());
    return found;
  }
};

TEST_F(InstallerLaunch, StartsTheVerifiedBytesDetachedAfterTheHookWhateverReplacesTheirPath) {
  const std::string script = recording_script("verified");
  // The hook swaps another program in at the installer's path, as someone racing the start would.
  auto r = record(script, [&] {
    // The copy is already in place when the hook runs, so the hook can find its folder. An ASSERT
    // here returns from the lambda only, not from the test.
    const auto placed = folders();
    ASSERT_EQ(placed.size(), 1u);
    const fs::path path = placed[0] / "mirval-installer";
    // Removing first gives the impostor a new file under the old name. Writing over the existing
    // one would change the bytes behind an already open descriptor and test something else.
    fs::remove(path);
    test::write_file(path, recording_script("impostor"));
    fs::permissions(path, fs::perms::owner_all);
  });
  auto installed = install(r, script, root);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(exits, 1);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
  const std::string ran = test::read_file(out);
  EXPECT_NE(ran.find("\nverified\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("impostor"), std::string::npos) << ran;
  EXPECT_NE(ran.find("hook-first"), std::string::npos) << ran;
  // $0 shows that the script was started through its descriptor, not by its path, and the text
  // after the bar is its only argument.
  EXPECT_TRUE(ran.starts_with("/dev/fd/3|--passive\n")) << ran;
  // Its own session, led by itself: compare whole numbers, not a digit string that may sit inside another.
  long session = 0, pid = 0;
  const auto at = ran.find("session ");
  ASSERT_NE(at, std::string::npos) << ran;
  ASSERT_EQ(std::sscanf(ran.c_str() + at, "session %ld pid %ld", &session, &pid), 2) << ran;
  EXPECT_EQ(session, pid) << ran;
  EXPECT_NE(session, static_cast<long>(getsid(0))) << "same session as the shell: " << ran;
  // Its descriptors: the three standard ones, the installer at 3, and none of the shell's (the
  // report pipe sat at 4 until the exec); the script's own shell keeps what it opens at 10 and up.
  std::istringstream lines(ran);
  std::string fds;
  // Each getline overwrites fds, so after three rounds it holds the report's third line, the
  // descriptor list.
  for (int i = 0; i < 3; ++i) std::getline(lines, fds);
  std::istringstream listed(fds);
  std::set<int> open_fds;
  for (int fd; listed >> fd;) open_fds.insert(fd);
  for (const int fd : {0, 1, 2, 3}) EXPECT_TRUE(open_fds.contains(fd)) << fd << " not open: " << ran;
  // A list such as 0 1 2 3 10 passes, while a 4 would be a descriptor that leaked from the
  // launcher.
  for (const int fd : open_fds) EXPECT_TRUE(fd <= 3 || fd >= 10) << fd << " reached the installer: " << ran;

  // The root, the folder and the file belong to this user alone.
  const auto placed = folders();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(placed[0].filename().string().starts_with("mirval-update-"));
  // The text is searched rather than compared whole: the hook unlinked the file, and Linux appends
  // " (deleted)" to the link target of such a descriptor.
  EXPECT_NE(ran.find(placed[0].string() + "/mirval-installer"), std::string::npos) << "descriptor 3: " << ran;
  for (const fs::path& p : {root, placed[0]}) {
    struct stat info {};
    ASSERT_EQ(stat(p.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << p;
  }
}

TEST_F(InstallerLaunch, FailuresRemoveWhatWasWrittenAndStopTheEngineOnlyWhenStartingFailed) {
  const std::string script = recording_script("verified");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string bytes;     // the installer file
    std::string verifies;  // what the record's verifier takes
    UpdaterFailureKind kind;
    // Tells the two stages apart: refusals of the root or the copy come before the hook, and only
    // the installer that fails to start comes after it.
    bool hook_ran;
  };
  const Case cases[] = {
      {"a root open to others",
       [&] {
         fs::create_directory(root);
         // Set by a separate call, because the mode given at creation is cut down by the umask.
         fs::permissions(root, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
       },
       script, script, UpdaterFailureKind::io, false},
      {"a root its group can write",
       [&] {
         fs::create_directory(root);
         fs::permissions(root, fs::perms::owner_all | fs::perms::group_all);
       },
       script, script, UpdaterFailureKind::io, false},
      {"a root that is a link",
       [&] {
         fs::create_directory(home.root() / "elsewhere");
         // The target is private, so being a link is the one reason left to refuse this root.
         fs::permissions(home.root() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(home.root() / "elsewhere", root);
       },
       script, script, UpdaterFailureKind::io, false},
      {"a copy that does not verify", {}, script, script + "#", UpdaterFailureKind::signature_invalid, false},
      {"an installer that cannot be started",
       {},
       "#!/nonexistent/interpreter\n",
       "#!/nonexistent/interpreter\n",
       UpdaterFailureKind::io,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(root);  // the link itself
    fs::remove_all(root);
    fs::remove_all(home.root() / "elsewhere");
    fs::remove(hook_mark);
    if (c.arrange) c.arrange();
    auto installed = install(record(c.verifies), c.bytes, root);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind, c.kind) << installed.error().message;
    EXPECT_EQ(fs::exists(hook_mark), c.hook_ran);
    // folders() would look through the link, so in that case the target is checked on the next
    // line instead.
    EXPECT_TRUE(fs::is_symlink(root) || folders().empty());
    EXPECT_TRUE(!fs::exists(home.root() / "elsewhere") || fs::is_empty(home.root() / "elsewhere"));
  }
  EXPECT_EQ(exits, 0);
}

TEST_F(InstallerLaunch, StaleFoldersOfEarlierRunsAreRemoved) {
  fs::create_directories(root / "mirval-update-abc123" / "inner");
  test::write_file(root / "mirval-update-abc123" / "mirval-installer", "old");
  fs::create_directories(home.root() / "kept");
  test::write_file(home.root() / "kept" / "file", "kept");
  // The link bears the prefix the sweep looks for, so only its being a link protects the folder it
  // points to.
  fs::create_directory_symlink(home.root() / "kept", root / "mirval-update-link");
  test::write_file(root / "other", "not ours to judge");
  fs::permissions(root, fs::perms::owner_all);
  remove_stale_installer_folders(root);
  EXPECT_FALSE(fs::exists(root / "mirval-update-abc123"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists(home.root() / "kept" / "file")) << "a link is never followed";

  // At start-up, not while an install holds the update lock.
  fs::create_directories(root / "mirval-update-def456");
  UpdateApp app;
  app.installer_root = root;
  app.lock_file = home.root() / "update.lock";
  {
    // The lock is held by this same process, and still the sweep must find it taken and leave the
    // folder alone. It is released at the end of the block, so the second call can clean up.
    auto held = ExclusiveLock::try_acquire(*app.lock_file);
    ASSERT_TRUE(held && held.value());
    remove_stale_installers_at_start(app);
    EXPECT_TRUE(fs::exists(root / "mirval-update-def456"));
  }
  remove_stale_installers_at_start(app);
  EXPECT_FALSE(fs::exists(root / "mirval-update-def456"));

  // A root of ours that others can only read (restored from a backup, say) is cleaned and private
  // again; one that others can write is left alone.
  fs::create_directories(root / "mirval-update-ghi789");
  // This is mode 0755, which is swept and tightened to 0700; the 0707 set further down lets others
  // write, so the folder in that root stays.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  remove_stale_installer_folders(root);
  EXPECT_FALSE(fs::exists(root / "mirval-update-ghi789"));
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
  fs::create_directories(root / "mirval-update-jkl012");
  fs::permissions(root, fs::perms::owner_all | fs::perms::others_all);
  remove_stale_installer_folders(root);
  EXPECT_TRUE(fs::exists(root / "mirval-update-jkl012"));
}

// The root swapped for a link to another folder over and over while the sweep runs: whichever
// folder passed the check is the one swept, so the link's target keeps its folders.
TEST_F(InstallerLaunch, TheStaleSweepNeverReachesThroughALinkSwappedInAfterItsCheck) {
  const fs::path elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere / "mirval-update-kept");
  fs::create_directories(root);
  fs::permissions(root, fs::perms::owner_all);
  const fs::path swap = home.root() / "swap";
  fs::create_directory_symlink(elsewhere, swap);
  // RENAME_EXCHANGE swaps both names in one step, so root exists at each moment, as the folder or
  // as the link. This first swap is checked here because the thread ignores the result; a file
  // system without support fails the test at once.
  ASSERT_EQ(::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, root.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  // The kept folder bears the swept prefix, so a single pass through the link would delete it. The
  // loop stops as soon as that happens, or after 20000 sweeps.
  for (int i = 0; i < 20000 && fs::exists(elsewhere / "mirval-update-kept"); ++i) remove_stale_installer_folders(root);
  done = true;
  swapper.join();
  EXPECT_TRUE(fs::exists(elsewhere / "mirval-update-kept"));
}

TEST_F(InstallerLaunch, ARootOfOursThatOthersCanOnlyReadIsTakenBackAndUsed) {
  const std::string script = recording_script("verified");
  fs::create_directory(root);
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  auto installed = install(record(script), script, root);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(out); }));
}

TEST(UpdateLock, HeldOnceAndNeverInheritedByAChild) {
  test::TempHome home;
  const fs::path file = home.root() / "MIRVAL-update-check.lock";
  {
    auto first = ExclusiveLock::try_acquire(file);
    // Two answers are checked: the Result tells whether the attempt worked, its value whether the
    // lock was won. A busy lock is a success with an empty value, as the second attempt shows.
    ASSERT_TRUE(first && first.value());
    auto second = ExclusiveLock::try_acquire(file);  // opened afresh: excluded like another process
    ASSERT_TRUE(second);
    EXPECT_FALSE(second.value());
    // The shell exits at once and leaves sleep running past the end of the block. Had it inherited
    // the lock's descriptor, the later attempt would find the lock still taken.
    ASSERT_EQ(std::system("sleep 3 & exit 0"), 0);  // a child that outlives our hold
  }
  auto again = ExclusiveLock::try_acquire(file);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.value()) << "a child kept the lock";
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace mirval
