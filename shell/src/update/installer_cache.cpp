#include "update/installer_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/semver.hpp"
#include "update/signature.hpp"
#include "update/update_files.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;
// Removes the files, in this order; every removal is tried, the first failure is the one reported.
CacheResult<Unit> remove_cache_files(const fs::path& folder, std::initializer_list<std::string_view> names) {
  std::optional<IoError> first;
  for (const auto name : names)
    if (auto removed = remove_file_if_present(folder / name); !removed && !first) first = removed.error();
  if (first) return cache_io_failure(*first);
  return Unit{};
}

// Opens a cached file for reading: none when it is missing; a link or anything but a regular file
// is an error.
IoResult<std::optional<UniqueFd>> open_cached_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxInstallerBytes) return io_failure(EFBIG);
  return std::optional<UniqueFd>(std::move(fd));
}

// A clear whose failure replaces the outcome that asked for it.
template <class T>
CacheResult<T> clear_then(const fs::path& folder, CacheResult<T> outcome) {
  if (auto cleared = clear_installer_cache(folder); !cleared) return Failure<CacheError>{cleared.error()};
  return outcome;
}

}  // namespace

CacheResult<Unit> clear_installer_cache(const fs::path& folder) {
  return remove_cache_files(folder, {kMetadataFile, kInstallerFile, kInstallerPartFile, kMetadataPartFile});
}

CacheResult<std::optional<Metadata>> read_installer_metadata(const fs::path& folder) {
  auto bytes = read_file_if_present(folder / kMetadataFile, kMaxMetadataBytes);
  if (!bytes) return cache_io_failure(bytes.error());
  if (!bytes.value()) return std::optional<Metadata>();
  auto metadata = decode_metadata(*bytes.value());
  if (!metadata) return cache_failure(CacheErrorKind::InvalidMetadata);
  return std::optional<Metadata>(std::move(*metadata));
}

CacheResult<bool> prune_installer_cache(const fs::path& folder, std::string_view running_version) {
  auto record = read_installer_metadata(folder);
  if (!record) {
    if (record.error().kind == CacheErrorKind::Io) return Failure<CacheError>{record.error()};
    return clear_then<bool>(folder, Failure<CacheError>{record.error()});
  }
  if (!record.value()) return clear_then<bool>(folder, false);
  // Read as the check reads the versions it offers, so whatever it cached is found again.
  const auto cached = parse_semver_lenient_v(record.value()->artifact.version);
  if (!cached) return clear_then<bool>(folder, cache_failure(CacheErrorKind::InvalidMetadata));
  const auto running = parse_semver_lenient_v(running_version);
  if (!running) return cache_failure(CacheErrorKind::InvalidMetadata);
  if (semver_total_order(*cached, *running) > 0) return false;
  return clear_then<bool>(folder, true);
}

CacheResult<std::optional<UniqueFd>> load_cached_installer(const fs::path& folder, const Artifact& wanted,
                                                           std::string_view public_key, bool require_signed_version) {
  using Found = std::optional<UniqueFd>;
  auto record = read_installer_metadata(folder);
  if (!record) {
    if (record.error().kind == CacheErrorKind::Io) return Failure<CacheError>{record.error()};
    return clear_then<Found>(folder, Failure<CacheError>{record.error()});
  }
  if (!record.value()) return clear_then<Found>(folder, Found());
  const Metadata& metadata = *record.value();
  if (metadata.artifact.version != wanted.version || metadata.artifact.target != wanted.target)
    return clear_then<Found>(folder, Found());
  auto installer = open_cached_file(folder / kInstallerFile);
  if (!installer) return cache_io_failure(installer.error());
  if (!installer.value()) return clear_then<Found>(folder, Found());
  const int fd = installer.value()->get();
  auto digest = sha256_hex_of_file(fd);
  if (!digest) return cache_io_failure(digest.error());
  if (digest.value() != metadata.sha256) return clear_then<Found>(folder, cache_failure(CacheErrorKind::HashMismatch));
  if (auto verified = verify_installer_file(fd, wanted.signature, public_key, wanted.version, require_signed_version);
      !verified) {
    if (verified.error().kind == CacheErrorKind::Io) return Failure<CacheError>{verified.error()};
    return clear_then<Found>(folder, Failure<CacheError>{verified.error()});
  }
  return std::move(installer).value();
}

CacheResult<UniqueFd> open_download_file(const fs::path& folder) {
  if (auto created = create_folders(folder); !created) return cache_io_failure(created.error());
  const fs::path path = folder / kInstallerPartFile;
  if (auto removed = remove_file_if_present(path); !removed) return cache_io_failure(removed.error());
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return cache_io_failure(io_failure(errno).error);
  return fd;
}

CacheResult<Unit> store_downloaded_installer(const fs::path& folder, const Artifact& artifact, int download,
                                             std::string_view public_key, bool require_signed_version) {
  if (auto verified =
          verify_installer_file(download, artifact.signature, public_key, artifact.version, require_signed_version);
      !verified)
    return verified;
  auto digest = sha256_hex_of_file(download);
  if (!digest) return cache_io_failure(digest.error());
  const auto json = encode_metadata(Metadata{artifact, digest.value()});
  if (!json) return cache_failure(CacheErrorKind::InvalidMetadata);
  // The cache is emptied but for the download itself, which becomes "installer.bin".
  if (auto cleared = remove_cache_files(folder, {kMetadataFile, kInstallerFile, kMetadataPartFile}); !cleared)
    return cleared;
  if (::fsync(download) != 0) return cache_io_failure(io_failure(errno).error);
  if (auto written = write_file_flushed(folder / kMetadataPartFile, *json); !written)
    return cache_io_failure(written.error());
  if (auto moved = replace_file(folder / kInstallerPartFile, folder / kInstallerFile); !moved)
    return cache_io_failure(moved.error());
  if (auto moved = replace_file(folder / kMetadataPartFile, folder / kMetadataFile); !moved)
    return cache_io_failure(moved.error());
  return Unit{};
}

}  // namespace mirval
