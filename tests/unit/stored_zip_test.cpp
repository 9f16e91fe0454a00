/*
 * Writes small archives to a temporary folder and reads them back as raw bytes, so the layout is
 * checked without the help of a zip reader. The first tests compute each header's offset by hand
 * and compare its fields there. The others look at the file system around the write: what replaces
 * an existing file, which targets are refused, and what remains after a failure. The small readers
 * for little-endian numbers and checksums serve the layout tests, and the folder listing serves
 * the ones about leftovers.
 */
#include "diagnostics/stored_zip.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "support/temp_home.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Little-endian, low byte first. The cast to an unsigned byte matters where char is signed: a byte
// of 0xFF would otherwise widen to -1 and set all the upper bits. The index is not checked, so the
// caller must know the size.
std::uint32_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8;
}
// The bytes 50 4B 03 04 read as 0x4B50 and 0x0403, which join to 0x04034B50.
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; }
std::uint32_t crc(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Only the archive itself is left in the folder: no sibling of the write survives it.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // a list.
  std::sort(out.begin(), out.end());
  return out;
}

class StoredZip : public ::testing::Test {
 protected:
  test::TempHome home_;
  // Must stay declared after the home: members are initialized in declaration order, and this one
  // uses its root.
  fs::path target_ = home_.root() / "out.zip";
};

TEST_F(StoredZip, LaysOutTwoEntriesAtTheExpectedOffsets) {
  const std::string summary = "App version: 0.3.6\nNo errors recorded.\n";
  const std::size_t n = summary.size();
  ASSERT_TRUE(write_stored_zip(target_, {{"app.log", "0123456789"}, {"summary.txt", summary}}));
  const std::string b = read_file(target_);

  // The local part is (30 + 7 + 10) + (30 + 11 + N) = 88 + N, the directory (46 + 7) + (46 + 11) =
  // 110, and the end record 22. Being fatal, this check also keeps the reads below inside the
  // string.
  ASSERT_EQ(b.size(), 88 + n + 110 + 22);
  // Local headers at 0 and 47, each with its name and data right after it.
  for (auto [at, name, data] :
       {std::tuple<std::size_t, std::string, std::string>{0, "app.log", "0123456789"}, {47, "summary.txt", summary}}) {
    EXPECT_EQ(u32(b, at), 0x04034B50u);
    EXPECT_EQ(u16(b, at + 4), 20u);     // version needed
    EXPECT_EQ(u16(b, at + 6), 0u);      // flags
    EXPECT_EQ(u16(b, at + 8), 0u);      // stored
    EXPECT_EQ(u16(b, at + 10), 0u);     // 00:00
    EXPECT_EQ(u16(b, at + 12), 0x21u);  // 1980-01-01
    EXPECT_EQ(u32(b, at + 14), crc(data));
    // Nothing is compressed, so the packed and the unpacked size are both the length of the data.
    EXPECT_EQ(u32(b, at + 18), data.size());
    EXPECT_EQ(u32(b, at + 22), data.size());
    EXPECT_EQ(u16(b, at + 26), name.size());
    EXPECT_EQ(u16(b, at + 28), 0u);
    EXPECT_EQ(b.substr(at + 30, name.size() + data.size()), name + data);
  }
  // The central directory at 88 + N, 110 bytes: two records pointing back at 0 and 47.
  const std::size_t dir = 88 + n;
  // The second record starts 53 bytes after the first, past its 46 fixed bytes and the 7 of its
  // name.
  for (auto [at, offset, name, data] :
       {std::tuple<std::size_t, std::uint32_t, std::string, std::string>{dir, 0, "app.log", "0123456789"},
        {dir + 46 + 7, 47, "summary.txt", summary}}) {
    EXPECT_EQ(u32(b, at), 0x02014B50u);
    EXPECT_EQ(u16(b, at + 4), 20u);  // made by: MS-DOS attributes, 2.0
    EXPECT_EQ(u16(b, at + 6), 20u);
    EXPECT_EQ(u16(b, at + 8), 0u);
    EXPECT_EQ(u16(b, at + 10), 0u);
    EXPECT_EQ(u16(b, at + 12), 0u);
    EXPECT_EQ(u16(b, at + 14), 0x21u);
    EXPECT_EQ(u32(b, at + 16), crc(data));
    EXPECT_EQ(u32(b, at + 20), data.size());
    EXPECT_EQ(u32(b, at + 24), data.size());
    EXPECT_EQ(u16(b, at + 28), name.size());
    // Steps through the optional lengths, the disk number and the attributes, which this writer
    // leaves at zero.
    for (std::size_t field = 30; field < 42; field += 2) EXPECT_EQ(u16(b, at + field), 0u) << field;
    EXPECT_EQ(u32(b, at + 42), offset);
    EXPECT_EQ(b.substr(at + 46, name.size()), name);
  }
  const std::size_t end = dir + 110;
  EXPECT_EQ(u32(b, end), 0x06054B50u);
  EXPECT_EQ(u16(b, end + 4), 0u);
  EXPECT_EQ(u16(b, end + 6), 0u);
  EXPECT_EQ(u16(b, end + 8), 2u);
  EXPECT_EQ(u16(b, end + 10), 2u);
  // The end record gives the directory's size and then its start; a reader finds the entries
  // through these two values.
  EXPECT_EQ(u32(b, end + 12), 110u);
  EXPECT_EQ(u32(b, end + 16), dir);
  EXPECT_EQ(u16(b, end + 20), 0u);
}

TEST_F(StoredZip, AnEmptyEntryHasCrcZeroAndTheNextHeaderFollowsItsName) {
  ASSERT_TRUE(write_stored_zip(target_, {{"app.log", ""}, {"summary.txt", "x"}}));
  const std::string b = read_file(target_);
  EXPECT_EQ(u32(b, 14), 0u);
  EXPECT_EQ(u32(b, 18), 0u);
  EXPECT_EQ(u32(b, 22), 0u);
  // With no data, the second header starts at 30 + 7 = 37, directly after the first name.
  EXPECT_EQ(u32(b, 30 + 7), 0x04034B50u);
  // An archive of no entries is the end record alone.
  ASSERT_TRUE(write_stored_zip(target_, {}));
  EXPECT_EQ(read_file(target_).size(), 22u);
}

TEST_F(StoredZip, ReplacesAnExistingFileWithAPrivateArchiveAndLeavesNoSibling) {
  write_file(target_, std::string(5000, 'o'));
  ASSERT_TRUE(write_stored_zip(target_, {{"a", "b"}}));
  // One byte of name and one of data give 101 bytes in total, so nothing of the 5000 old ones is
  // left behind the archive.
  EXPECT_EQ(read_file(target_).size(), 30 + 2 + 46 + 1 + 22u);
  struct stat st {};
  // Looks at the entry itself and does not follow a link, so the mode belongs to what stands at
  // the target.
  ASSERT_EQ(lstat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(home_.root()),
            (std::vector<std::string>{"cache", "config", "data", "home", "out.zip", "runtime", "state"}));
}

TEST_F(StoredZip, RefusesADirectoryOrALinkAtTheTargetAndLeavesItAlone) {
  const fs::path dir = home_.root() / "dir.zip";
  fs::create_directory(dir);
  write_file(dir / "inside", "kept");
  const fs::path elsewhere = home_.root() / "elsewhere";
  write_file(elsewhere, "kept");
  const fs::path link = home_.root() / "link.zip";
  fs::create_symlink(elsewhere, link);
  const fs::path dangling = home_.root() / "dangling.zip";
  fs::create_symlink(home_.root() / "nowhere", dangling);

  // The dangling link counts as well: a check that followed links would find nothing there and
  // take the path for a free one.
  for (const fs::path& target : {dir, link, dangling}) {
    auto r = write_stored_zip(target, {{"a", "b"}});
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().code, std::errc::invalid_argument);
    EXPECT_EQ(r.error().message, "Log path is not a regular file");
  }
  EXPECT_EQ(read_file(dir / "inside"), "kept");
  EXPECT_EQ(read_file(elsewhere), "kept");
  EXPECT_TRUE(fs::is_symlink(link));
  // Writing through the dangling link would have created this file.
  EXPECT_FALSE(fs::exists(home_.root() / "nowhere"));
}

TEST_F(StoredZip, AFailedWriteKeepsTheOldFileAndRemovesItsSibling) {
  // A file-size limit makes the write fail as a full disk does.
  const std::string old(300, 'o');
  write_file(target_, old);
  // By default this signal ends the process when a write passes the limit; ignored, the write
  // fails with an error that the code can return.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  // Lowers just the soft limit, which an unprivileged process may raise again up to the hard one.
  // The archive's 4000 bytes of data exceed 1000.
  tight.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto r = write_stored_zip(target_, {{"app.log", std::string(4000, 'x')}});
  // Restored before the first check, since the limit holds for the whole process and a fatal check
  // would leave the test with it still in place.
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_EQ(read_file(target_), old);
  EXPECT_EQ(names_in(home_.root()),
            (std::vector<std::string>{"cache", "config", "data", "home", "out.zip", "runtime", "state"}));

  // With no file there before, none is left.
  fs::remove(target_);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  r = write_stored_zip(target_, {{"app.log", std::string(4000, 'x')}});
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(StoredZip, AMissingFolderFailsWithTheSystemsError) {
  // The parent folder is not created on the way; the system's own error reaches the caller.
  auto r = write_stored_zip(home_.root() / "missing" / "out.zip", {{"a", "b"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace mirval
