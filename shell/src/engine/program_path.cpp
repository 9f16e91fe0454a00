/*
 * Finds the file to start by trying each PATH entry in order, the first executable regular file
 * winning.
 */
#include "engine/program_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mirval {
namespace {

namespace fs = std::filesystem;

bool is_executable_file(const fs::path& path) {
  // A directory can pass the X_OK test too, hence S_ISREG.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> find_program(const fs::path& program) {
  if (program.native().find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  const std::string_view search = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  // The <= lets a trailing empty entry count: in "/bin:" the second round starts at 5, the size,
  // and looks in ".".
  for (std::size_t start = 0; start <= search.size();) {
    const auto end = std::min(search.find(':', start), search.size());
    const std::string_view dir = search.substr(start, end - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace mirval
