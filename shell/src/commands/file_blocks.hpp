#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.hpp"

namespace mirval {

// Reads the file from start to end in blocks of at most `block_size` bytes through one buffer,
// handing each block on as far as it was filled. Opening and reading fail with the system's
// text ("Is a directory", "Input/output error"); nothing here throws.
Status read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                        const std::function<void(std::string_view)>& take);

}  // namespace mirval
