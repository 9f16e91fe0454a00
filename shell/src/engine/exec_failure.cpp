/*
 * Puts failed system calls and execs into words as a SpawnError that keeps the errno.
 */
#include "engine/exec_failure.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace mirval {
namespace {

namespace fs = std::filesystem;

// The interpreter that a script's "#!" line names, when the script can be read.
std::optional<std::string> script_interpreter(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("#!")) return std::nullopt;
  const auto start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return std::nullopt;
  // For "#! /usr/bin/env python3" start is 3 and the next blank is at 15, giving "/usr/bin/env".
  // With no blank after it, substr stops at the line's end.
  return line.substr(start, line.find_first_of(" \t\r", start) - start);
}

}  // namespace

Failure<SpawnError> system_failure(std::string_view what, int error) {
  return {{std::string(what) + ": " + std::strerror(error), error}};
}

SpawnError exec_failure(const std::string& path, int error) {
  std::error_code ec;
  // ENOENT for a file that exists points to its interpreter; if no "#!" line can be read, the path
  // alone is named.
  if (error == ENOENT && fs::exists(path, ec))
    if (const auto interpreter = script_interpreter(path))
      return system_failure(path + ": " + *interpreter, error).error;
  return system_failure(path, error).error;
}

}  // namespace mirval
