/*
 * Builds the suggested archive name: one overload splits a moment into UTC calendar and clock
 * fields, the other prints them zero-padded, so names with four-digit years sort by time.
 */
#include "diagnostics/file_name.hpp"

#include <cstdio>

namespace mirval {

std::string default_diagnostics_file_name(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                                          std::uint16_t hour, std::uint16_t minute, std::uint16_t second) {
  // Even six five-digit values need only 56 bytes, the closing NUL included.
  char name[64];
  std::snprintf(name, sizeof name, "MIRVAL-diagnostics-%04u%02u%02uT%02u%02u%02uZ.zip", unsigned{year}, unsigned{month},
                unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second});
  return name;
}

std::string default_diagnostics_file_name(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor rounds towards the past, so a moment half a second before 1970 becomes 23:59:59 of the
  // day before, not a negative time.
  const auto secs = floor<seconds>(when);
  const auto days = floor<std::chrono::days>(secs);
  const year_month_day date(days);
  const hh_mm_ss time(secs - days);
  return default_diagnostics_file_name(
      static_cast<std::uint16_t>(static_cast<int>(date.year())), static_cast<std::uint16_t>(unsigned{date.month()}),
      static_cast<std::uint16_t>(unsigned{date.day()}), static_cast<std::uint16_t>(time.hours().count()),
      static_cast<std::uint16_t>(time.minutes().count()), static_cast<std::uint16_t>(time.seconds().count()));
}

}  // namespace mirval
