#include <cstdio>

#include "core/file_dialogs.hpp"

namespace mirval {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(days - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

}  // namespace

std::string default_diagnostics_file_name(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                                          std::uint16_t hour, std::uint16_t minute, std::uint16_t second) {
  char name[64];
  std::snprintf(name, sizeof name, "MIRVAL-diagnostics-%04u%02u%02uT%02u%02u%02uZ.zip", unsigned{year}, unsigned{month},
                unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second});
  return name;
}

std::string default_diagnostics_file_name(std::chrono::system_clock::time_point now) {
  const std::uint64_t seconds = unix_seconds(now);
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  const std::uint64_t in_day = seconds % 86400;
  return default_diagnostics_file_name(static_cast<std::uint16_t>(date.year), static_cast<std::uint16_t>(date.month),
                                       static_cast<std::uint16_t>(date.day), static_cast<std::uint16_t>(in_day / 3600),
                                       static_cast<std::uint16_t>(in_day % 3600 / 60),
                                       static_cast<std::uint16_t>(in_day % 60));
}

std::string backup_file_name(std::uint64_t seconds) {
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  char name[80];
  std::snprintf(name, sizeof name, "MIRVAL-being-%04lld%02u%02u-%02u%02u.qov.export", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned>(seconds % 86400 / 3600),
                static_cast<unsigned>(seconds % 3600 / 60));
  return name;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace mirval
