#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirval {

// The suggested archive name for a UTC date and time: "MIRVAL-diagnostics-20231114T221320Z.zip".
std::string default_diagnostics_file_name(std::uint16_t year, std::uint16_t month, std::uint16_t day,
                                          std::uint16_t hour, std::uint16_t minute, std::uint16_t second);

// The same for a moment of the system clock, in UTC.
std::string default_diagnostics_file_name(std::chrono::system_clock::time_point when);

}  // namespace mirval
