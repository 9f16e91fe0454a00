/*
 * Makes suggested file names out of UTC times. An instant is first cut to whole seconds since
 * 1970, then split by division into a date and a time of day, so the machine's time zone plays no
 * part.
 */
#include <chrono>
#include <cstdio>

#include "core/file_dialogs.hpp"

namespace mirval {
namespace {

// The UTC calendar date of a count of seconds since 1970-01-01. Every count given here comes from
// a system_clock instant, far inside the range of std::chrono::year.
std::chrono::year_month_day utc_date(std::uint64_t seconds) {
  // Division drops the time of day: 90061 / 86400 is 1, which gives 1970-01-02.
  return std::chrono::year_month_day{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int64_t>(seconds / 86400)}}};
}

}  // namespace

std::string default_diagnostics_file_name(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                                          std::uint16_t hour, std::uint16_t minute, std::uint16_t second) {
  char name[64];
  // Six five-digit values, the widest these types can hold, make 55 characters, so the name fits
  // the buffer with its end mark.
  std::snprintf(name, sizeof name, "MIRVAL-diagnostics-%04u%02u%02uT%02u%02u%02uZ.zip", unsigned{year}, unsigned{month},
                unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second});
  return name;
}

std::string default_diagnostics_file_name(std::chrono::system_clock::time_point now) {
  const std::uint64_t seconds = unix_seconds(now);
  const std::chrono::year_month_day date = utc_date(seconds);
  // Seconds since midnight: 90061 leaves 3661, which the divisions below split into 01, 01 and 01.
  const std::uint64_t in_day = seconds % 86400;
  return default_diagnostics_file_name(
      static_cast<std::uint16_t>(int{date.year()}), static_cast<std::uint16_t>(unsigned{date.month()}),
      static_cast<std::uint16_t>(unsigned{date.day()}), static_cast<std::uint16_t>(in_day / 3600),
      static_cast<std::uint16_t>(in_day % 3600 / 60), static_cast<std::uint16_t>(in_day % 60));
}

std::string backup_file_name(std::uint64_t seconds) {
  const std::chrono::year_month_day date = utc_date(seconds);
  char name[80];
  // 90061 gives MIRVAL-being-19700102-0101.qov.export. Seconds are left out, so two backups within
  // one minute are suggested the same name.
  std::snprintf(name, sizeof name, "MIRVAL-being-%04d%02u%02u-%02u%02u.qov.export", int{date.year()},
                unsigned{date.month()}, unsigned{date.day()}, static_cast<unsigned>(seconds % 86400 / 3600),
                static_cast<unsigned>(seconds % 3600 / 60));
  return name;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Compared while still signed, because a negative count would turn into a huge one in the cast.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace mirval
