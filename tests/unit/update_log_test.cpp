// The update log: its stamps, its event texts, the version check, rotation at 1 MiB and the
// warning that replaces a lost line.
#include "update/update_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// A clock that stands still at the given second since the epoch, which makes stamps predictable
// and lets a test pick times outside the supported range.
UpdateClock at(std::int64_t s) {
  return [s] { return sys_seconds(seconds(s)); };
}

// Returns a copy, so tests can compare the list after the access to the state has ended.
std::vector<std::string> warnings(SharedState& state) {
  return state.with([](EngineState& s) { return s.warnings; });
}

TEST(UpdateLog, StampsCoverTheSupportedRangeOnly) {
  // The first and last entries are the limits themselves, both allowed. The one from 2000 is a
  // leap day in a century year, which a rule of "no leap year every hundred years" alone would get
  // wrong.
  const std::pair<std::int64_t, const char*> stamps[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951'782'400, "2000-02-29T00:00:00Z"},
      {1'700'000'000, "2023-11-14T22:13:20Z"},
      {253'402'300'799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& [s, text] : stamps) {
    auto stamp = update_log_timestamp(sys_seconds(seconds(s)));
    ASSERT_TRUE(stamp) << s;
    EXPECT_EQ(stamp.value(), text);
  }
  // One second beyond either limit. Each side has its own message, and the last second of 9999
  // plus one would need a five-digit year, which would break the fixed 20-byte stamp.
  const std::pair<std::int64_t, const char*> refused[] = {
      {-1, "clock is before Unix epoch"},
      {253'402'300'800, "clock is outside supported UTC range"},
  };
  for (const auto& [s, message] : refused) {
    auto stamp = update_log_timestamp(sys_seconds(seconds(s)));
    ASSERT_FALSE(stamp) << s;
    EXPECT_EQ(stamp.error().message, message);
  }
  // A moment before the epoch, not a whole second, is still before it.
  EXPECT_FALSE(update_log_timestamp(
      std::chrono::floor<seconds>(std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(-1)))));
}

TEST(UpdateLog, EventTextsAreTheFixedPhrases) {
  using C = UpdateLogCode;
  using E = UpdateErrorCategory;
  // Only the failure events that end in a category print one, and only update_available prints a
  // version. The texts are compared in full, so a changed word or bracket fails here.
  const std::pair<UpdateLogEvent, const char*> events[] = {
      {{C::check_started}, "check started"},
      {{C::check_failed, E::configuration_error}, "check failed (configuration error)"},
      {{C::no_update}, "no update"},
      {{C::update_available, E::unknown_error, "1.4.0"}, "update available 1.4.0"},
      {{C::download_started}, "download started"},
      {{C::download_finished}, "download finished"},
      {{C::download_failed, E::network_error}, "download failed (network error)"},
      {{C::hash_ok}, "hash ok"},
      {{C::hash_failed}, "hash failed"},
      {{C::signature_ok}, "signature ok"},
      {{C::signature_failed}, "signature failed"},
      {{C::install_started}, "install started"},
      {{C::install_failed, E::cancelled}, "install failed (cancelled)"},
      {{C::user_postponed}, "user postponed"},
      {{C::cached_installer_reused}, "cached installer reused"},
      {{C::cached_installer_removed}, "cached installer removed"},
      {{C::cache_failed, E::local_storage_error}, "cache failed (local storage error)"},
      {{C::settings_failed, E::local_storage_error}, "settings failed (local storage error)"},
      // A category on an event without one is not written.
      {{C::hash_ok, E::timeout}, "hash ok"},
  };
  for (const auto& [event, text] : events) EXPECT_EQ(update_log_text(event), text);

  const char* categories[] = {"network error",       "HTTP status error", "invalid response", "signature check error",
                              "local storage error", "cancelled",         "timeout",          "configuration error",
                              "unknown error"};
  // Casting 0 to 8 ties the order of the enum's values to the list above, so reordering the enum
  // fails even if each text is right. A new category needs both a new entry and a higher bound.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(update_error_category_text(static_cast<UpdateErrorCategory>(i)), categories[i]);
}

TEST(UpdateLog, AvailableVersionIsWrittenOnlyWhenItIsAVersion) {
  // Leading zeros are fine in build metadata ("+01"), and a lone 0 is fine as a pre-release. The
  // last version has a number too large for 64 bits, so the check must not depend on parsing it
  // into an integer.
  for (const char* kept : {"1.4.0", "1.4.0-rc.1", "1.4.0-0", "1.4.0+01", "1.4.0-alpha-1+build.7", "1.4.0-verify",
                           "99999999999999999999999.0.0"})
    EXPECT_EQ(logged_version_text(kept), kept);
  // Six bytes of "1.4.0+" and 123 letters make 129, one more than is kept. Its first 128 bytes
  // pass just below, and the full text is among the replaced ones.
  const std::string long_version = "1.4.0+" + std::string(123, 'a');  // 129 bytes
  ASSERT_EQ(long_version.size(), 129u);
  EXPECT_EQ(logged_version_text(long_version.substr(0, 128)), long_version.substr(0, 128));
  // A leading zero is refused in the core and in a numeric pre-release, unlike in build metadata.
  // The word "verification" is refused in either case of letters although "verify" passes above. A
  // trailing newline must be refused too, since it would split the log line in two.
  for (const std::string& replaced :
       {std::string("v1.4.0"), std::string("1.4"), std::string("01.4.0"), std::string("1.4.0-01"),
        std::string("1.4.0-"), std::string("1.4.0+"), std::string("1.4.0+a..b"), std::string("1.4.0-rc_1"),
        std::string(), long_version, std::string("1.4.0-\xc3\xa9"), std::string("1.4.0-Verification"),
        std::string("1.4.0+VERIFICATION"), std::string("1.4.0\n"), std::string("1.4.0 ")})
    EXPECT_EQ(update_log_text({UpdateLogCode::update_available, UpdateErrorCategory::unknown_error, replaced}),
              "update available [invalid version]")
        << replaced;
}

TEST(UpdateLog, RotatesOnlyWhenALineWouldPassOneMebibyte) {
  test::TempHome home;
  const fs::path folder = home.root() / "local";
  fs::create_directories(folder);
  // 1,048,541 bytes leave room for exactly one more line: the 20-byte stamp and " check started\n"
  // make 35, which gives 1,048,576.
  test::write_file(folder / "updates.log", std::string(1'048'541, 'x'));
  // Its content shows whether a rotation took place: it must survive the first append and be gone
  // after the second.
  test::write_file(folder / "updates.log.1", "an older generation\n");
  const UpdateLogEvent started{UpdateLogCode::check_started};

  ASSERT_TRUE(append_update_log(folder, started, at(1'700'000'000)));  // 35 bytes: exactly 1 MiB
  EXPECT_EQ(fs::file_size(folder / "updates.log"), 1'048'576u);
  EXPECT_EQ(test::read_file(folder / "updates.log.1"), "an older generation\n");

  // The file is full, so this line would pass the limit. The full file takes the place of the
  // older generation, and the new line starts an empty log, so no line is split across the two
  // files.
  ASSERT_TRUE(append_update_log(folder, started, at(1'700'000'001)));
  EXPECT_EQ(fs::file_size(folder / "updates.log.1"), 1'048'576u);
  EXPECT_EQ(test::read_file(folder / "updates.log"), "2023-11-14T22:13:21Z check started\n");
}

TEST(UpdateLog, FirstWriteCreatesTheFolderAndRotationNeedsNoOlderFile) {
  test::TempHome home;
  // Two levels are missing, so the append has to create the parents as well.
  const fs::path folder = home.root() / "missing" / "local";
  ASSERT_TRUE(append_update_log(folder, {UpdateLogCode::no_update}, at(0)));
  EXPECT_EQ(test::read_file(folder / "updates.log"), "1970-01-01T00:00:00Z no update\n");

  // Already at the limit and with no older generation beside it, so the rename during rotation has
  // nothing to replace.
  test::write_file(folder / "updates.log", std::string(1'048'576, 'x'));
  ASSERT_TRUE(append_update_log(folder, {UpdateLogCode::hash_ok}, at(0)));
  EXPECT_EQ(fs::file_size(folder / "updates.log.1"), 1'048'576u);
  EXPECT_EQ(test::read_file(folder / "updates.log"), "1970-01-01T00:00:00Z hash ok\n");
}

TEST(UpdateLog, NeverWritesThroughALinkOrIntoAFifo) {
  test::TempHome home;
  const fs::path folder = home.root() / "local";
  fs::create_directories(folder);
  test::write_file(home.root() / "elsewhere", "keep\n");
  // Following the link would append to a file outside the log folder. The append must fail, and
  // the target must keep its content.
  fs::create_symlink(home.root() / "elsewhere", folder / "updates.log");
  EXPECT_FALSE(append_update_log(folder, {UpdateLogCode::check_started}, at(0)));
  EXPECT_EQ(test::read_file(home.root() / "elsewhere"), "keep\n");

  fs::remove(folder / "updates.log");
  // Opening a FIFO for writing normally blocks until someone reads from it. With no reader here, a
  // plain open would hang the test, so the append has to refuse without waiting.
  ASSERT_EQ(::mkfifo((folder / "updates.log").c_str(), 0600), 0);
  EXPECT_FALSE(append_update_log(folder, {UpdateLogCode::check_started}, at(0)));
}

TEST(UpdateLog, LostLinesBecomeOneWarning) {
  test::TempHome home;
  SharedState state;
  const fs::path folder = home.root() / "local";
  // This clock is one second past the supported range, so no stamp can be made and each of the ten
  // lines is lost.
  for (int i = 0; i < 10; ++i) write_update_log(folder, state, {UpdateLogCode::check_started}, at(253'402'300'800));
  // No folder at all is the second way to lose a line; the third, below, is a regular file where
  // the folder should be.
  write_update_log(std::nullopt, state, {UpdateLogCode::check_started});
  test::write_file(home.root() / "a-file", "");
  write_update_log(home.root() / "a-file", state, {UpdateLogCode::check_started});
  // Twelve lost lines in three ways leave a single warning, so repeated failures cannot fill the
  // list.
  EXPECT_EQ(warnings(state), std::vector<std::string>{std::string(kUpdateLogWarning)});
  EXPECT_FALSE(fs::exists(folder / "updates.log"));

  // The largest stamp still goes in, and leaves no further warning.
  write_update_log(folder, state, {UpdateLogCode::check_started}, at(253'402'300'799));
  EXPECT_EQ(test::read_file(folder / "updates.log"), "9999-12-31T23:59:59Z check started\n");
  // A line that succeeds later neither adds a warning nor takes the earlier one away.
  EXPECT_EQ(warnings(state).size(), 1u);
}

TEST(UpdateLog, CacheErrorsAndUpdaterFailuresMapToTheirEvents) {
  // A bad hash and the three signature kinds become events of their own, without a category. Only
  // the other two are reported as a failed cache.
  const std::pair<CacheErrorKind, const char*> cache[] = {
      {CacheErrorKind::Io, "cache failed (local storage error)"},
      {CacheErrorKind::InvalidMetadata, "cache failed (invalid response)"},
      {CacheErrorKind::HashMismatch, "hash failed"},
      {CacheErrorKind::SignatureInvalid, "signature failed"},
      {CacheErrorKind::SignedVersionMismatch, "signature failed"},
      {CacheErrorKind::SignedVersionMissing, "signature failed"},
  };
  for (const auto& [kind, text] : cache) EXPECT_EQ(update_log_text(cache_error_event(CacheError{kind, {}})), text);

  test::TempHome home;
  SharedState state;
  log_cache_error(home.root(), state, CacheError{CacheErrorKind::SignedVersionMissing, {}});
  const std::string line = test::read_file(home.root() / "updates.log");
  // This call takes no clock and stamps the current time, so the first 20 bytes are skipped.
  EXPECT_EQ(line.substr(20), " signature failed\n");

  using K = UpdaterFailureKind;
  using C = UpdateErrorCategory;
  // Many kinds share a category, so the log tells less than the failure itself. Two are easy to
  // get wrong: a download that is too large and a manifest without an entry for this platform both
  // count as an invalid response, and a failed authentication counts as cancelled.
  const std::pair<K, C> kinds[] = {
      {K::no_endpoint, C::configuration_error},
      {K::insecure_endpoint, C::configuration_error},
      {K::io, C::local_storage_error},
      {K::invalid_manifest, C::invalid_response},
      {K::oversized_download, C::invalid_response},
      {K::no_platform_entry, C::invalid_response},
      {K::http_timeout, C::timeout},
      {K::http_failure, C::network_error},
      {K::http_status, C::http_status_error},
      {K::signature_not_utf8, C::signature_check_error},
      {K::signed_version_missing, C::signature_check_error},
      {K::authentication, C::cancelled},
      {K::archive, C::unknown_error},
      {K::framework, C::unknown_error},
  };
  for (const auto& [kind, category] : kinds) EXPECT_EQ(classify_update_error(kind), category);
}

}  // namespace
}  // namespace mirval
