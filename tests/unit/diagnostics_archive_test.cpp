#include "diagnostics/archive_contents.hpp"

#include <gtest/gtest.h>

#include "log/redaction.hpp"
#include "support/reference_redaction.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using test::write_file;

constexpr std::string_view kRedactedLine = "[redacted message]";

TEST(ExportLogLine, KeepsOnlyKnownShapes) {
  const std::string long_text(300, 'a');
  std::string accents;  // two-byte characters, so that a cut may fall inside one
  for (int i = 0; i < 350; ++i) accents += "\u00e9";
  // "Application error; kind=K; where=x" with a message of exactly 512 bytes, and one byte more.
  const std::string longest = "Application error; kind=" + std::string(512 - 24 - 9, 'K') + "; where=x";
  const std::string too_long = "Application error; kind=" + std::string(512 - 24 - 8, 'K') + "; where=x";
  const std::pair<std::string, std::string> cases[] = {
      // Application-log entries: the message filtered, stamp and level kept.
      {"2024-05-01T09:30:00.125Z INFO Application server ready",
       "2024-05-01T09:30:00.125Z INFO Application server ready"},
      {"2024-05-01T09:30:00Z ERROR Diagnostics export failed", "2024-05-01T09:30:00Z ERROR Diagnostics export failed"},
      {"2024-05-01T09:30:00Z WARN Application server warning; code=-3",
       "2024-05-01T09:30:00Z WARN Application server warning; code=-3"},
      {"2024-05-01T09:30:00.123456789Z ERROR engine died at /home/ann/x",
       "2024-05-01T09:30:00.123456789Z ERROR [redacted message]"},
      {"2024-05-01T09:30:00Z INFO token=abcdef", "2024-05-01T09:30:00Z INFO [redacted message]"},
      {"2024-05-01T09:30:00Z DEBUG Application server ready", "[redacted message]"},
      {"2024-05-01T09:30:00Z INFO " + longest, "2024-05-01T09:30:00Z INFO " + longest},
      {"2024-05-01T09:30:00Z INFO " + too_long, "2024-05-01T09:30:00Z INFO [redacted message]"},
      {"2024-05-01T09:30:00.123456789Z ERROR " + std::string(200000, 'a'),
       "2024-05-01T09:30:00.123456789Z ERROR [redacted message]"},
      {"2024-05-01T09:30:00Z WARN a" + accents, "2024-05-01T09:30:00Z WARN [redacted message]"},
      {"2024-05-01T09:30:00Z WARN" + std::string(700, 'a'), "[redacted message]"},
      // A CR inside a line is a blank: a forged second entry is just part of the message.
      {"2024-05-01T09:30:00Z INFO x\r2024-05-01T09:30:00Z ERROR Diagnostics export failed",
       "2024-05-01T09:30:00Z INFO [redacted message]"},
      // Update-log lines: a UTC stamp, then an event, a failure or a version's core.
      {"2000-02-29T00:00:00Z hash ok", "2000-02-29T00:00:00Z hash ok"},
      {"2000-02-29T00:00:00.5Z update available [invalid version]",
       "2000-02-29T00:00:00.5Z update available [invalid version]"},
      {"2000-02-29T00:00:00Z install failed (timeout)", "2000-02-29T00:00:00Z install failed (timeout)"},
      {"2000-02-29T00:00:00Z settings failed (HTTP status error)",
       "2000-02-29T00:00:00Z settings failed (HTTP status error)"},
      {"2000-02-29T00:00:00Z install failed (disk full)", "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4.0-beta.2+build.7", "2000-02-29T00:00:00Z update available 1.4.0"},
      {"2000-02-29T00:00:00Z update available 18446744073709551616.0.0+x",
       "2000-02-29T00:00:00Z update available 18446744073709551616.0.0"},
      {"2000-02-29T00:00:00Z update available 01.4.0", "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4", "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4.0-", "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4.0-01", "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4.0+" + std::string(130, 'b'), "[redacted message]"},
      {"2000-02-29T00:00:00Z update available 1.4.0-\u00e9", "[redacted message]"},
      {"2000-02-29T00:00:00Z " + long_text, "[redacted message]"},
      // Stamps that are not RFC 3339 UTC date-times.
      {"2023-02-29T00:00:00Z hash ok", "[redacted message]"},
      {"2000-02-29T24:00:00Z hash ok", "[redacted message]"},
      {"2000-02-29T00:00:00+01:00 hash ok", "[redacted message]"},
      {"2000-02-29 00:00:00Z hash ok", "[redacted message]"},
      {"2000-02-29T00:00:00.1234567890Z hash ok", "[redacted message]"},
      {"hash ok", "[redacted message]"},
      // Bare lines pass only as an allowed application-log message.
      {"Diagnostics export failed", "Diagnostics export failed"},
      {"App started; version=0.3.6; Windows=6.1.0; CPU cores=8; RAM MB=15890; GPU present=no",
       "App started; version=0.3.6; Windows=6.1.0; CPU cores=8; RAM MB=15890; GPU present=no"},
      {"Graceful shutdown failed; stopping engine process tree.", "[redacted message]"},
      {"Diagnostics export failed\r", "[redacted message]"},
      {std::string("Diagnostics export failed\0", 26), "[redacted message]"},
      {"", "[redacted message]"},
  };
  for (const auto& [line, exported] : cases) EXPECT_EQ(export_log_line(line), exported) << line;
}

// The entry form is read by hand; it takes exactly the lines its pattern takes, with the same parts.
TEST(ExportLogLine, TheEntryFormAgreesWithItsPattern) {
  const std::string lines[] = {
      "2024-05-01T09:30:00Z INFO x",
      "2024-05-01T09:30:00.123456789Z ERROR ",
      "2024-05-01T09:30:00.1234567890Z INFO x",
      "2024-05-01T09:30:00.Z INFO x",
      "2024-05-01T09:30:00.5Z WARN a b  c",
      "2024-05-01T09:30:00Z WARN",
      "2024-05-01T09:30:00Z WARNING x",
      "2024-05-01T09:30:00Z  INFO x",
      "2024-05-01T09:30:00Z DEBUG x",
      "2024-13-45T99:99:99Z INFO calendar unchecked",
      "2024-05-01 09:30:00Z INFO x",
      "2024-05-01T09:30:00z INFO x",
      "x2024-05-01T09:30:00Z INFO x",
      "2024-05-01T09:30:00Z INFO \u00e9t\u00e9 \u2014",
      "2024-05-01T09:30:0Z INFO x",
      "",
  };
  for (const auto& line : lines) {
    const auto split = split_log_entry(line);
    const auto groups = test::captures(test::LOG_LINE_PATTERN, line);
    ASSERT_EQ(split.has_value(), groups.has_value()) << line;
    if (!split) continue;
    EXPECT_EQ(split->stamp, (*groups)[0]) << line;
    EXPECT_EQ(split->level, (*groups)[1]) << line;
    EXPECT_EQ(split->message, (*groups)[2]) << line;
  }
}

TEST(DiagnosticsSummary, ListsTheFactsAndTheErrors) {
  SystemFacts facts{"0.3.6", "6.1.0", 8, 15890, true};
  EXPECT_EQ(build_diagnostics_summary(facts, {}),
            "App version: 0.3.6\nWindows version: 6.1.0\nCPU cores: 8\nRAM MB: 15890\nGPU present: yes\n"
            "Last 20 errors:\nNo errors recorded.\n");

  facts = {std::string(31, '1') + ".2", "7", 18446744073709551615u, 0, false};
  EXPECT_EQ(build_diagnostics_summary(facts, {"a ERROR one", "b ERROR two"}),
            "App version: unknown\nWindows version: unknown\nCPU cores: 18446744073709551615\nRAM MB: 0\n"
            "GPU present: no\nLast 20 errors:\na ERROR one\nb ERROR two\n");
  for (const char* version : {"1.2.3.4.5", "1.2.x", "", "1..2"}) {
    facts.app_version = version;
    EXPECT_TRUE(build_diagnostics_summary(facts, {}).starts_with("App version: unknown\n")) << version;
  }
  facts.app_version = "1.2.3.4";
  EXPECT_TRUE(build_diagnostics_summary(facts, {}).starts_with("App version: 1.2.3.4\n"));
}

TEST(DiagnosticsTarget, MustEndInZip) {
  for (const char* ok : {"/a/X.ZIP", "/a/x.zip", "x.Zip", "/a/b.c.zip", "/a/..zip"})
    EXPECT_TRUE(has_zip_extension(ok)) << ok;
  for (const char* bad : {"/a/x.zip.txt", "/a/x", "/a/x.", "/a/.zip", "/a/x.zi", "/a/x.zipp", "/a.zip/x", "/a/x.zip/"})
    EXPECT_FALSE(has_zip_extension(bad)) << bad;
}

TEST(DiagnosticsTarget, AWrongExtensionTouchesNothing) {
  test::TempHome home;
  const AppLog log(home.root() / "missing-log-folder");
  for (const char* name : {"x.zip.txt", "x", "x.", ".zip"}) {
    auto r = export_diagnostics_zip(log, home.root() / name, SystemFacts{});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
    EXPECT_EQ(r.error().message, "Choose a .zip file");
    EXPECT_FALSE(fs::exists(home.root() / name));
  }
}

class ArchiveEntries : public ::testing::Test {
 protected:
  ArchiveEntries() { fs::create_directories(folder_); }
  void put(const fs::path& name, const std::string& bytes) {
    fs::create_directories((folder_ / name).parent_path());
    write_file(folder_ / name, bytes);
  }
  std::vector<ArchiveEntry> collect() {
    auto entries = collect_diagnostics_entries(log_, facts_);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().message);
    return entries ? entries.value() : std::vector<ArchiveEntry>{};
  }
  static std::vector<std::string> names(const std::vector<ArchiveEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
  static std::string summary_errors(const std::vector<ArchiveEntry>& entries) {
    const std::string& s = entries.back().data;
    return s.substr(s.find("Last 20 errors:\n") + 16);
  }

  test::TempHome home_;
  fs::path folder_ = home_.root() / "local";
  AppLog log_{folder_};
  SystemFacts facts_{"0.3.6", "6.1.0", 4, 2048, true};
};

TEST_F(ArchiveEntries, KeepTheirOrderAndLeaveMissingFilesOut) {
  EXPECT_EQ(names(collect()), std::vector<std::string>{"summary.txt"});

  put("app.log", "Diagnostics export failed\n");
  put("updates.log", "2000-02-29T00:00:00Z hash ok\n");
  EXPECT_EQ(names(collect()), (std::vector<std::string>{"app.log", "updates.log", "summary.txt"}));

  put("app.log.1", "");
  put("app.log.2", "x\n");
  const auto entries = collect();
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"app.log.2", "app.log.1", "app.log", "updates.log", "summary.txt"}));
  EXPECT_EQ(entries[0].data, "[redacted message]\n");
  EXPECT_EQ(entries[1].data, "");
  EXPECT_EQ(entries[3].data, "2000-02-29T00:00:00Z hash ok\n");
  EXPECT_EQ(entries[4].data, build_diagnostics_summary(facts_, {}));

  // Anything but a regular file at a log name is left out, links included.
  fs::remove(folder_ / "app.log.2");
  fs::create_directory(folder_ / "app.log.2");
  fs::remove(folder_ / "app.log.1");
  fs::create_symlink(folder_ / "app.log", folder_ / "app.log.1");
  EXPECT_EQ(names(collect()), (std::vector<std::string>{"app.log", "updates.log", "summary.txt"}));
}

TEST_F(ArchiveEntries, TakeTheUpdateLogFromTheLogsFolderOnlyWhenItIsARealFolder) {
  const std::string inner = "2000-02-29T00:00:00Z no update\n";
  fs::create_directories(home_.root() / "other");
  write_file(home_.root() / "other" / "updates.log", inner);
  fs::create_directory_symlink(home_.root() / "other", folder_ / "logs");
  EXPECT_EQ(names(collect()), std::vector<std::string>{"summary.txt"});

  fs::remove(folder_ / "logs");
  write_file(folder_ / "logs", inner);
  EXPECT_EQ(names(collect()), std::vector<std::string>{"summary.txt"});

  fs::remove(folder_ / "logs");
  put("logs/updates.log", inner);
  auto entries = collect();
  ASSERT_EQ(names(entries), (std::vector<std::string>{"updates.log", "summary.txt"}));
  EXPECT_EQ(entries[0].data, inner);

  // The log folder's own file wins, even when empty.
  put("updates.log", "");
  entries = collect();
  ASSERT_EQ(names(entries), (std::vector<std::string>{"updates.log", "summary.txt"}));
  EXPECT_EQ(entries[0].data, "");
}

TEST_F(ArchiveEntries, SplitLinesAtLineFeedsOnly) {
  put("app.log",
      "Diagnostics export failed\r\n\n\nDiagnostics export failed\r\r\nA\rB\rC\nDiagnostics export failed\r");
  EXPECT_EQ(collect()[0].data,
            "Diagnostics export failed\n[redacted message]\n[redacted message]\n[redacted message]\n"
            "[redacted message]\n[redacted message]\n");
  put("app.log", "Diagnostics export failed\n\n");
  EXPECT_EQ(collect()[0].data, "Diagnostics export failed\n[redacted message]\n");
  put("app.log", "Diagnostics export failed");
  EXPECT_EQ(collect()[0].data, "Diagnostics export failed\n");
}

TEST_F(ArchiveEntries, ReadTailsOfAtMostTwoMebibytes) {
  constexpr std::size_t kTail = 2 * 1024 * 1024;
  const std::string first = "Diagnostics export failed\n";
  const std::string filler = std::string(kTail - first.size() - 1, 'f') + "\n";
  put("app.log", first + filler);
  EXPECT_EQ(collect()[0].data, "Diagnostics export failed\n[redacted message]\n");
  put("app.log", "x" + first + filler);  // one byte more: the first, cut line goes
  EXPECT_EQ(collect()[0].data, "[redacted message]\n");
  put("app.log", std::string(kTail + 1, 'z'));  // no line feed in the tail: nothing is left
  EXPECT_EQ(collect()[0].data, "");
  put("app.log", std::string(kTail, 'z'));  // one line of 2 MiB without a line feed
  EXPECT_EQ(collect()[0].data, "[redacted message]\n");
}

TEST_F(ArchiveEntries, SummaryKeepsTheLastTwentyApplicationLogErrorsOldestFirst) {
  const auto error_line = [](int i) {
    char line[64];
    std::snprintf(line, sizeof line, "2024-05-01T09:%02d:00Z ERROR Application server failed", i);
    return std::string(line);
  };
  std::string older, newer, expected;
  for (int i = 0; i < 25; ++i) {
    (i < 10 ? older : newer) += error_line(i) + "\n" + "2024-05-01T09:00:00Z INFO Application server ready\n";
    if (i >= 5) expected += error_line(i) + "\n";
  }
  put("app.log.1", older);
  put("app.log", newer);
  // The update log never counts, nor does an entry that only imitates one inside another.
  put("updates.log", "2024-05-01T10:00:00Z ERROR Application server failed\n");
  put("app.log.2", "2024-05-01T08:00:00Z INFO x\r2024-05-01T08:00:00Z ERROR Diagnostics export failed\n");
  auto entries = collect();
  EXPECT_EQ(summary_errors(entries), expected);

  // An entry whose message is not allowed still counts, with its message redacted.
  put("app.log", "2024-05-01T11:00:00Z ERROR secret=hunter2\n");
  fs::remove(folder_ / "app.log.1");
  entries = collect();
  EXPECT_EQ(summary_errors(entries), "2024-05-01T11:00:00Z ERROR [redacted message]\n");
}

TEST_F(ArchiveEntries, HoldOnlyRewrittenLinesOfHostileLogs) {
  const std::vector<std::string> secrets = {
      "ann.smith@example.org",
      "Bearer abcdefghijklmnop",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "sk-proj-abcdefghijklmnop",
      "ghp_16C7e42F292c6912E7710c838347Ae178B4a",
      "AKIAIOSFODNN7EXAMPLE",
      "hunter2",
      "-----BEGIN RSA PRIVATE KEY----- MIIEow",
      "/home/ann/secret-folder",
  };
  std::string hostile =
      std::string("\xff\xfe bad utf8 \xc3\x28\n") + std::string("nul\0byte\n", 9) + "cr\ronly\rline\n";
  for (const auto& s : secrets) {
    hostile += "2024-05-01T09:30:00Z ERROR " + s + "\n";
    hostile += "2024-05-01T09:30:00Z INFO password=" + s + "\n";
    hostile += s + "\n";
    hostile += "2000-02-29T00:00:00Z update available 1.0.0+" + s + "\n";
  }
  put("app.log", hostile);
  put("updates.log", hostile);
  const auto entries = collect();
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& entry : entries)
    for (std::string_view s : {"hunter2", "example.org", "abcdefghijklmnop", "eyJ", "ghp_", "AKIA", "BEGIN",
                               "/home/ann", "secret-folder", "\xff"})
      EXPECT_EQ(entry.data.find(s), std::string::npos) << entry.name << " holds " << s;
  for (const auto& entry : entries) EXPECT_EQ(entry.data.find('\0'), std::string::npos) << entry.name;
  // Every line is one of the allowed shapes: here only redacted ones and cut versions.
  std::size_t start = 0;
  for (std::size_t lf; (lf = entries[0].data.find('\n', start)) != std::string::npos; start = lf + 1) {
    const std::string line = entries[0].data.substr(start, lf - start);
    EXPECT_TRUE(line == kRedactedLine || line == "2024-05-01T09:30:00Z ERROR [redacted message]" ||
                line == "2024-05-01T09:30:00Z INFO [redacted message]" ||
                line == "2000-02-29T00:00:00Z update available 1.0.0")
        << line;
  }
  EXPECT_EQ(entries[0].data, entries[1].data);
  EXPECT_EQ(summary_errors(entries).size(),
            secrets.size() * std::string("2024-05-01T09:30:00Z ERROR [redacted message]\n").size());
}

}  // namespace
}  // namespace mirval
