#include "update/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/named_lock.hpp"
#include "support/temp_home.hpp"
#include "support/update_server.hpp"
#include "update/installer_launch.hpp"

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
  std::atomic<int> verified{0};

  UpdaterSettings settings(const std::string& path = "/latest.json") {
    UpdaterSettings s;
    s.endpoints = {server.url(path)};
    s.running_version = "0.3.6";
    s.user_agent = "MIRVAL/0.3.6";
    s.request_time_limit = std::chrono::seconds(20);
    s.ca_file = certificates().ca_file;
    s.verify = [this](std::string_view bytes, std::string_view signature, std::string_view version) -> Status {
      ++verified;
      if (signature == "good:" + std::string(bytes) && version == "0.4.0") return success();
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

  Result<CheckOutcome, UpdaterFailure> check(UpdaterSettings s) {
    auto updater = Updater::build(std::move(s));
    if (!updater) return Failure<UpdaterFailure>{updater.error()};
    return updater.value().check();
  }
};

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
  EXPECT_EQ(server.count("/latest.json"), 0u);
}

TEST_F(UpdaterTest, DownloadCallsBackThenVerifies) {
  test::write_file(home.root() / "installer.bin", "INSTALLER");
  server.set_routes({{"/latest.json", manifest()},
                     {"/installer", {{"status", 200}, {"body_file", (home.root() / "installer.bin").string()}}},
                     {"/other", {{"status", 200}, {"body", "TAMPERED"}}}});
  auto found = check(settings());
  ASSERT_TRUE(found);
  auto record = std::get<UpdateRecord>(found.value());
  int ends = 0;
  std::string chunks;
  auto bytes = download_update(
      record, [&](std::string_view c) { chunks.append(c); }, [&] { ++ends; });
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes.value(), "INSTALLER");
  EXPECT_EQ(chunks, "INSTALLER");
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(server.requests().back()["headers"]["Accept"], "application/octet-stream");

  record.release.url = server.url("/other");  // bytes that the signature does not cover
  bytes = download_update(record, {}, [&] { ++ends; });
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, UpdaterFailureKind::signature_invalid);
  EXPECT_EQ(ends, 2);  // the whole body came before the verification failed
}

TEST_F(UpdaterTest, DownloadFailuresNeverReachTheEndOfTheBody) {
  test::write_file(home.root() / "big.bin", std::string(1 << 20, 'x'));
  const auto big = (home.root() / "big.bin").string();
  server.set_routes({{"/latest.json", manifest()},
                     {"/gone", {{"status", 404}, {"body", "no"}}},
                     {"/cut", {{"status", 200}, {"body_file", big}, {"truncate", 1000}}},
                     {"/crawl", {{"status", 200}, {"body_file", big}, {"chunk_delay", 0.5}}},
                     {"/to-http", {{"redirect", "http://127.0.0.1:9/installer"}}}});
  auto found = check(settings());
  ASSERT_TRUE(found);
  auto record = std::get<UpdateRecord>(found.value());
  struct Case {
    const char* path;
    UpdaterFailureKind kind;
  };
  for (const auto& c :
       {Case{"/gone", UpdaterFailureKind::http_status}, Case{"/cut", UpdaterFailureKind::http_failure},
        Case{"/crawl", UpdaterFailureKind::http_timeout}, Case{"/to-http", UpdaterFailureKind::http_failure}}) {
    record.release.url = server.url(c.path);
    record.download_time_limit = std::chrono::seconds(2);
    int ends = 0, chunks = 0;
    auto bytes = download_update(
        record, [&](std::string_view) { ++chunks; }, [&] { ++ends; });
    ASSERT_FALSE(bytes) << c.path;
    EXPECT_EQ(bytes.error().kind, c.kind) << c.path << ": " << bytes.error().message;
    EXPECT_EQ(ends, 0) << c.path;
    if (c.kind == UpdaterFailureKind::http_status) {
      EXPECT_EQ(bytes.error().message, "Download request failed with status: 404");
      EXPECT_EQ(chunks, 0);
    }
  }
  EXPECT_EQ(verified, 0);
}

TEST(InstallerLaunch, StartsTheInstallerDetachedAfterTheHook) {
  test::TempHome home;
  const fs::path out = home.root() / "installer-ran";
  const fs::path hook_mark = home.root() / "hook-ran";
  // The installer records its argv, its session and pid, its open descriptors and whether the hook ran first.
  const std::string script =
      "#!/bin/sh\n"
      "{ echo \"$0|$*\"; echo \"session $(ps -o sid= -p $$ | tr -d ' ') pid $$\"; ls /proc/$$/fd | tr '\\n' ' '; echo;"
      "  test -e '" +
      hook_mark.string() + "' && echo hook-first; } > '" + out.string() +
      ".tmp'\n"
      "mv '" +
      out.string() + ".tmp' '" + out.string() + "'\n";
  auto settings = std::make_shared<UpdaterSettings>();
  settings->before_exit = [&] { test::write_file(hook_mark, ""); };
  UpdateRecord record{{"0.4.0", "linux-x86_64", "https://h/i", "s", "", ""}, std::chrono::seconds(1), settings};
  int exits = 0;
  auto installed = install_update_record(record, script, home.root(), [&] { ++exits; });
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(exits, 1);
  for (int i = 0; i < 100 && !fs::exists(out); ++i) usleep(50'000);
  const std::string ran = test::read_file(out);
  EXPECT_NE(ran.find("mirval-installer|--passive"), std::string::npos) << ran;
  EXPECT_NE(ran.find("hook-first"), std::string::npos) << ran;
  // Its own session, led by itself: compare whole numbers, not a digit string that may sit inside another.
  long session = 0, pid = 0;
  const auto at = ran.find("session ");
  ASSERT_NE(at, std::string::npos) << ran;
  ASSERT_EQ(std::sscanf(ran.c_str() + at, "session %ld pid %ld", &session, &pid), 2) << ran;
  EXPECT_EQ(session, pid) << ran;
  EXPECT_NE(session, static_cast<long>(getsid(0))) << "same session as the shell: " << ran;

  // The installer and its folder belong to this user alone.
  fs::path folder;
  for (const auto& entry : fs::directory_iterator(home.root()))
    if (entry.path().filename().string().starts_with("mirval-update-")) folder = entry.path();
  ASSERT_FALSE(folder.empty());
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder / "mirval-installer").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST(InstallerLaunch, AnInstallerThatCannotBeWrittenIsAnIoFailure) {
  test::TempHome home;
  UpdateRecord record{{}, std::chrono::seconds(1), std::make_shared<UpdaterSettings>()};
  int exits = 0;
  auto installed = install_update_record(record, "x", home.root() / "missing", [&] { ++exits; });
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind, UpdaterFailureKind::io);
  EXPECT_EQ(exits, 0);
}

TEST(UpdateLock, HeldOnceAndNeverInheritedByAChild) {
  test::TempHome home;
  const fs::path file = home.root() / "MIRVAL-update-check.lock";
  {
    auto first = ExclusiveLock::try_acquire(file);
    ASSERT_TRUE(first && first.value());
    auto second = ExclusiveLock::try_acquire(file);  // opened afresh: excluded like another process
    ASSERT_TRUE(second);
    EXPECT_FALSE(second.value());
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
