#pragma once

#include <filesystem>
#include <optional>

namespace mirval {

// The program to start: a bare name looked up in PATH, as a shell would; anything with a slash is
// taken as it is. None when no executable file of that name is on the PATH.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& program);

}  // namespace mirval
