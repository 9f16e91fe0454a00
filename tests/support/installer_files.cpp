#include "support/installer_files.hpp"

#include <sys/mman.h>

#include <stdexcept>

#include "update/update_files.hpp"

namespace mirval::test {

std::string read_fd(int fd) {
  std::string bytes;
  if (!read_in_pieces(fd, [&](std::string_view piece) { bytes.append(piece); }))
    throw std::runtime_error("cannot read the file");
  return bytes;
}

UniqueFd file_holding(std::string_view bytes) {
  UniqueFd fd(::memfd_create("installer", MFD_CLOEXEC));
  if (!fd || !write_all(fd.get(), bytes)) throw std::runtime_error("cannot make the file");
  return fd;
}

CacheResult<Unit> store_installer_bytes(const std::filesystem::path& folder, const Artifact& artifact,
                                        std::string_view bytes, std::string_view public_key,
                                        bool require_signed_version) {
  auto file = open_download_file(folder);
  if (!file) return Failure<CacheError>{file.error()};
  if (auto written = write_all(file.value().get(), bytes); !written) return cache_io_failure(written.error());
  auto stored = store_downloaded_installer(folder, artifact, file.value().get(), public_key, require_signed_version);
  if (!stored) (void)remove_file_if_present(folder / kInstallerPartFile);
  return stored;
}

}  // namespace mirval::test
