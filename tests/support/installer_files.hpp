#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "update/installer_cache.hpp"

namespace mirval::test {

// The bytes of the file behind the descriptor, from its start.
std::string read_fd(int fd);

// An unnamed file in memory holding the bytes, open for reading and writing.
UniqueFd file_holding(std::string_view bytes);

// Stores the bytes as the update check stores a download: written into the cache's download
// file, then stored; the download file is removed again when storing fails.
CacheResult<Unit> store_installer_bytes(const std::filesystem::path& folder, const Artifact& artifact,
                                        std::string_view bytes, std::string_view public_key,
                                        bool require_signed_version);

}  // namespace mirval::test
