// The names the save dialogs suggest, and the OneDrive rule for the Documents folder.
#include <gtest/gtest.h>

#include "being/dialog_commands.hpp"
#include "core/file_dialogs.hpp"

namespace mirval {
namespace {

using namespace std::chrono;

TEST(DialogNames, SuggestedNamesReadTheUtcClock) {
  EXPECT_EQ(default_diagnostics_file_name(2023, 11, 14, 22, 13, 20), "MIRVAL-diagnostics-20231114T221320Z.zip");
  EXPECT_EQ(default_diagnostics_file_name(2024, 2, 29, 23, 59, 59), "MIRVAL-diagnostics-20240229T235959Z.zip");
  EXPECT_EQ(backup_file_name(1'700'000'000), "MIRVAL-being-20231114-2213.qov.export");
  EXPECT_EQ(backup_file_name(0), "MIRVAL-being-19700101-0000.qov.export");

  const system_clock::time_point leap_end = sys_days{2024y / February / 29} + 23h + 59min + 59s + 900ms;
  EXPECT_EQ(backup_file_name(unix_seconds(leap_end)), "MIRVAL-being-20240229-2359.qov.export");
  EXPECT_EQ(default_diagnostics_file_name(leap_end), "MIRVAL-diagnostics-20240229T235959Z.zip");
  const system_clock::time_point before_1970 = sys_days{1969y / December / 31} + 12h;
  EXPECT_EQ(unix_seconds(before_1970), 0u);
  EXPECT_EQ(backup_file_name(unix_seconds(before_1970)), "MIRVAL-being-19700101-0000.qov.export");
}

TEST(DialogNames, OneDriveIsAWholeComponentOrItsWorkPrefix) {
  const struct {
    const char* path;
    bool in_onedrive;
  } cases[] = {
      {R"(C:\Users\ana\OneDrive\Documents)", true},
      {R"(C:\Users\ana\OneDrive - Work\Documents)", true},
      {R"(C:\Users\ana\ONEDRIVE\Docs)", true},
      {R"(C:\Users\ana\Documents)", false},
      {R"(D:\OneDriveBackup\Docs)", false},
      {R"(D:\My OneDrive\Docs)", false},
      {"/home/ana/OneDrive/Documents", true},
      {"/home/ana/onedrive - ", true},
      {"/home/ana/onedrive -", false},
      {R"(C:/Users\ana/OneDrive)", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_in_onedrive(c.path), c.in_onedrive) << c.path;
  EXPECT_FALSE(documents_in_onedrive(std::nullopt));
}

}  // namespace
}  // namespace mirval
