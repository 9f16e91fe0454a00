/*
 * Checks the log's line format, level mapping, redaction, rotation through app.log.1 and
 * app.log.2, and the tail read back from a file. Tests call append_app_log where they need the
 * error itself, and write_app_log on a shared state where a lost line should show as a warning.
 * The last two tests cover the path helpers and read_log_tail, which do not follow a link at the
 * path they are given.
 */
#include "log/app_log.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr std::string_view kMessage = "Application server ready";
// The message has 24 characters, so a line takes 24 + 1 + 4 + 1 + 24 + 1 = 55 bytes. The rotation
// test fills the file to the exact limit with this, so it must log at a level of four letters.
constexpr std::size_t kLineLength = 24 + 1 + 4 + 1 + kMessage.size() + 1;  // timestamp, INFO, message, LF

class AppLogTest : public ::testing::Test {
 protected:
  AppLogTest() : folder_(home_.root() / "local"), log_(std::make_shared<AppLog>(folder_)) {
    fs::create_directories(folder_);
  }
  fs::path file(const char* name) const { return folder_ / name; }
  // Counts only text ended by LF: an unfinished last line is left out, and filler without an LF
  // joins the line appended after it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text = read_file(log_->path());
    for (std::size_t start = 0, lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
      out.push_back(text.substr(start, lf - start));
    return out;
  }
  StateRef state_with_log() {
    auto state = make_engine_state();
    state->with([&](EngineState& s) { s.app_log = log_; });
    return state;
  }
  static std::vector<std::string> warnings(SharedState& state) {
    return state.with([](EngineState& s) { return s.warnings; });
  }

  // The order matters: members are built as declared, and folder_ needs home_ while log_ needs
  // folder_.
  test::TempHome home_;
  fs::path folder_;
  std::shared_ptr<AppLog> log_;
};

TEST(LogTimestamp, IsUtcWithMillisecondsAndZ) {
  using namespace std::chrono;
  // The last case lies before the epoch: -1 ms has to round down to the second before and give
  // .999, where cutting towards zero would stay in 1970.
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(0), "1970-01-01T00:00:00.000Z"},
      {milliseconds(1714555800125), "2024-05-01T09:30:00.125Z"},
      {milliseconds(-1), "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [since_epoch, text] : cases)
    EXPECT_EQ(format_log_timestamp(system_clock::time_point(since_epoch)), text);
}

TEST_F(AppLogTest, WritesOneParsableLinePerEntryWithMappedLevel) {
  // The level words match by exact case: "warn", "Error" and the empty word are written as INFO.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"INFO", "INFO"}, {"WARN", "WARN"}, {"ERROR", "ERROR"}, {"warn", "INFO"}, {"Error", "INFO"}, {"", "INFO"},
  };
  for (const auto& [level, word] : cases) ASSERT_TRUE(append_app_log(*log_, level, kMessage).ok());
  // A message with a line break or a token is replaced whole and still takes one line. The loop
  // below expects these two entries after the six cases.
  ASSERT_TRUE(append_app_log(*log_, "INFO", "Application server\r\nready").ok());
  ASSERT_TRUE(append_app_log(*log_, "INFO", "token=abc; Application server ready").ok());

  const auto written = lines();
  ASSERT_EQ(written.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < written.size(); ++i) {
    auto groups = test::captures(test::LOG_LINE_PATTERN, written[i]);
    ASSERT_TRUE(groups) << written[i];
    EXPECT_EQ((*groups)[0].size(), 24u);
    if (i < std::size(cases)) {
      EXPECT_EQ((*groups)[1], cases[i].second);
      EXPECT_EQ((*groups)[2], kMessage);
    } else {
      EXPECT_EQ((*groups)[2], kRedactedMessage);
    }
  }
}

TEST_F(AppLogTest, RotatesOnlyWhenTheLineWouldPassTheLimit) {
  // Leaves room for exactly one line: the first append fills the file to kAppLogLimit without a
  // rotation, and the second would pass it by 55 bytes, so it starts one.
  write_file(log_->path(), std::string(kAppLogLimit - kLineLength, 'x'));
  write_file(file("app.log.2"), "oldest");  // no app.log.1: the rotation still drops app.log.2
  ASSERT_TRUE(append_app_log(*log_, "INFO", kMessage).ok());
  EXPECT_EQ(fs::file_size(log_->path()), kAppLogLimit);
  EXPECT_FALSE(fs::exists(file("app.log.1")));

  ASSERT_TRUE(append_app_log(*log_, "INFO", kMessage).ok());
  EXPECT_EQ(fs::file_size(file("app.log.1")), kAppLogLimit);
  EXPECT_FALSE(fs::exists(file("app.log.2")));
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_EQ(fs::file_size(log_->path()), kLineLength);

  // The next rotation moves app.log.1 to app.log.2.
  write_file(log_->path(), std::string(kAppLogLimit, 'y'));
  // app.log.1 has begun with x since the first rotation. An x in app.log.2 shows that the older
  // file moved on before app.log took its name.
  ASSERT_TRUE(append_app_log(*log_, "INFO", kMessage).ok());
  EXPECT_EQ(read_file(file("app.log.2")).substr(0, 1), "x");
  EXPECT_EQ(read_file(file("app.log.1")), std::string(kAppLogLimit, 'y'));
}

TEST_F(AppLogTest, RotationBlockedByAFolderLosesLinesWithOneWarning) {
  // The folder holds the name that a rotation needs. A line that still fits needs no rotation, so
  // the first write succeeds.
  fs::create_directory(file("app.log.1"));
  auto state = state_with_log();
  write_app_log(*state, "INFO", kMessage);
  EXPECT_EQ(lines().size(), 1u);
  EXPECT_TRUE(warnings(*state).empty());

  write_file(log_->path(), std::string(kAppLogLimit, 'x'));
  // append_app_log gets no state and can only return the error. The two write_app_log calls after
  // it share one warning, and the full file keeps its content.
  auto failed = append_app_log(*log_, "INFO", kMessage);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, kNotRegularFileText);
  write_app_log(*state, "INFO", kMessage);
  write_app_log(*state, "ERROR", kMessage);
  EXPECT_EQ(read_file(log_->path()), std::string(kAppLogLimit, 'x'));
  EXPECT_EQ(warnings(*state), std::vector<std::string>{std::string(kLocalDiagnosticsWarning)});
}

TEST_F(AppLogTest, UnusableLogPathsLoseTheLineAndWarnOnce) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"link to a file",
       [](const fs::path& p) {
         write_file(p.string() + ".target", "");
         fs::create_symlink(p.string() + ".target", p);
       }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    fs::remove_all(log_->path());
    make(log_->path());
    // A fresh state has no warnings, so the one counted below belongs to this case.
    auto state = state_with_log();
    // The FIFO has no reader, so a plain blocking open for writing would hang here.
    write_app_log(*state, "INFO", kMessage);
    write_app_log(*state, "INFO", kMessage);
    EXPECT_EQ(warnings(*state).size(), 1u);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(log_->path())));
  }

  // A log folder that is a file.
  fs::remove_all(folder_);
  write_file(folder_, "not a folder");
  auto state = state_with_log();
  write_app_log(*state, "INFO", kMessage);
  EXPECT_EQ(warnings(*state).size(), 1u);
  EXPECT_EQ(read_file(folder_), "not a folder");
}

TEST_F(AppLogTest, AFullDiskLosesTheLineAndWarns) {
  // A file-size limit makes the write fail the way a full disk does.
  write_file(log_->path(), std::string(100, 'x'));
  // The signal's default action would end the test program at the write past the limit. Ignored,
  // it leaves the write to fail with EFBIG.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // Only the soft limit changes, so it can be raised again without privileges. The file already
  // has 100 bytes, so not one more fits.
  tight.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto state = state_with_log();
  write_app_log(*state, "INFO", kMessage);
  // The limit holds for the whole process, so it goes back before the checks.
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(warnings(*state).size(), 1u);
  EXPECT_EQ(fs::file_size(log_->path()), 100u);
}

TEST(WriteAppLog, WithoutALogDoesNothing) {
  auto state = make_engine_state();
  write_app_log(*state, "ERROR", kMessage);
  EXPECT_TRUE(state->with([](EngineState& s) { return s.warnings.empty(); }));
}

TEST_F(AppLogTest, FileHelpersLookAtThePathItself) {
  fs::create_directory(file("dir"));
  write_file(file("file"), "x");
  fs::create_directory_symlink(file("dir"), file("dir-link"));
  fs::create_symlink(file("file"), file("file-link"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    bool real_dir;
    bool regular_ok;
  };
  // The first flag is the answer of is_real_dir, the second whether ensure_regular_file_path
  // accepts the path. A missing path is accepted, while both links fail both checks although their
  // targets would each pass one.
  const Case cases[] = {
      {"missing", false, true},   {"dir", true, false},        {"file", false, true},
      {"dir-link", false, false}, {"file-link", false, false}, {"fifo", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = is_real_dir(file(c.name));
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(dir.value(), c.real_dir);
    auto regular = ensure_regular_file_path(file(c.name));
    EXPECT_EQ(regular.ok(), c.regular_ok);
    if (!regular.ok()) {
      EXPECT_EQ(regular.error().code, std::errc::invalid_argument);
      EXPECT_EQ(regular.error().message, kNotRegularFileText);
    }
  }
  EXPECT_FALSE(ensure_regular_file_path(file("file") / "below").ok());  // not-a-folder is no "missing"

  EXPECT_TRUE(remove_file_if_present(file("missing")).ok());
  EXPECT_TRUE(rename_if_present(file("missing"), file("other")).ok());
  write_file(file("other"), "old");
  ASSERT_TRUE(rename_if_present(file("file"), file("other")).ok());
  EXPECT_EQ(read_file(file("other")), "x");
  // A folder is an error here, even an empty one, while a missing path is not.
  EXPECT_FALSE(remove_file_if_present(file("dir")).ok());
  EXPECT_TRUE(remove_file_if_present(file("other")).ok());
  EXPECT_FALSE(fs::exists(file("other")));
}

TEST_F(AppLogTest, ReadLogTailKeepsWholeLinesOfTheLast2MiB) {
  const std::string head = "first line\n";
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> tail;
  };
  const std::string exact = head + std::string(kAppLogLimit - head.size() - 1, 'a') + "\n";
  const std::string longer = "z" + exact;  // the cut falls into "first line"
  // One byte too long and without an LF, this leaves no whole line to keep: the tail is empty, yet
  // present.
  const std::string no_lf = std::string(kAppLogLimit + 1, 'b');
  const Case cases[] = {
      {"exact", exact, exact},
      {"one byte more", longer, exact.substr(head.size())},
      {"one byte more, no LF", no_lf, std::string()},
      {"empty", "", std::string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file("log"), c.content);
    auto tail = read_log_tail(file("log"));
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail.value() == c.tail);
  }

  fs::create_directory(file("dir"));
  fs::create_symlink(file("log"), file("link"));
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
  // None of these is an error: the result is ok but holds no value, unlike the empty file above,
  // which gives an empty text.
  for (const char* name : {"missing", "dir", "link", "fifo"}) {
    auto tail = read_log_tail(file(name));
    ASSERT_TRUE(tail.ok()) << name;
    EXPECT_FALSE(tail.value().has_value()) << name;
  }
}

}  // namespace
}  // namespace mirval
