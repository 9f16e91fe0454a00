/*
 * Moves installer bytes between memory, descriptors and the cache's download file. The two
 * descriptor helpers throw when the file cannot be read or made, while storing hands its failures
 * back in the result.
 */
#include "support/installer_files.hpp"

#include <sys/mman.h>

#include <stdexcept>

#include "base/files.hpp"

namespace mirval::test {

std::string read_fd(int fd) {
  std::string bytes;
  if (!read_in_pieces(fd, [&](std::string_view piece) { bytes.append(piece); }))
    throw std::runtime_error("cannot read the file");
  return bytes;
}

UniqueFd file_holding(std::string_view bytes) {
  // The name is only a label: two calls with it give two separate files, each gone once its last
  // descriptor closes.
  UniqueFd fd(::memfd_create("installer", MFD_CLOEXEC));
  if (!fd || !write_all(fd.get(), bytes)) throw std::runtime_error("cannot make the file");
  return fd;
}

CacheResult<Unit> store_installer_bytes(const std::filesystem::path& folder, const Artifact& artifact,
                                        std::string_view bytes, std::string_view public_key,
                                        bool require_signed_version) {
  auto download = open_download_file(folder);
  if (!download) return download.failure();
  if (auto written = write_all(download.value().file.get(), bytes); !written) return cache_io_failure(written.error());
  auto stored = store_installer_in_cache(download.value(), artifact, public_key, require_signed_version);
  if (!stored) remove_download_file(download.value());
  return stored;
}

}  // namespace mirval::test
