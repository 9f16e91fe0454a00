#include "update/installer_cache.hpp"

#include "base/semver.hpp"
#include "update/signature.hpp"
#include "update/update_files.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;
// Installers are held whole in memory; a file beyond this is not one we stored.
constexpr std::size_t kMaxInstallerBytes = std::size_t{4} * 1024 * 1024 * 1024;

// A clear whose failure replaces the outcome that asked for it.
template <class T>
CacheResult<T> clear_then(const fs::path& folder, CacheResult<T> outcome) {
  if (auto cleared = clear_installer_cache(folder); !cleared) return Failure<CacheError>{cleared.error()};
  return outcome;
}

}  // namespace

CacheResult<Unit> clear_installer_cache(const fs::path& folder) {
  std::optional<IoError> first;
  for (const auto name : {kMetadataFile, kInstallerFile, kInstallerPartFile, kMetadataPartFile}) {
    // Every removal is tried; the first failure is the one reported.
    if (auto removed = remove_file_if_present(folder / name); !removed && !first) first = removed.error();
  }
  if (first) return cache_io_failure(*first);
  return Unit{};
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

CacheResult<std::optional<std::string>> load_cached_installer(const fs::path& folder, const Artifact& wanted,
                                                              std::string_view public_key,
                                                              bool require_signed_version) {
  using Bytes = std::optional<std::string>;
  auto record = read_installer_metadata(folder);
  if (!record) {
    if (record.error().kind == CacheErrorKind::Io) return Failure<CacheError>{record.error()};
    return clear_then<Bytes>(folder, Failure<CacheError>{record.error()});
  }
  if (!record.value()) return clear_then<Bytes>(folder, Bytes());
  const Metadata& metadata = *record.value();
  if (metadata.artifact.version != wanted.version || metadata.artifact.target != wanted.target)
    return clear_then<Bytes>(folder, Bytes());
  auto installer = read_file_if_present(folder / kInstallerFile, kMaxInstallerBytes);
  if (!installer) return cache_io_failure(installer.error());
  if (!installer.value()) return clear_then<Bytes>(folder, Bytes());
  const std::string& bytes = *installer.value();
  if (sha256_hex(bytes) != metadata.sha256)
    return clear_then<Bytes>(folder, cache_failure(CacheErrorKind::HashMismatch));
  if (auto verified =
          verify_installer_signature(bytes, wanted.signature, public_key, wanted.version, require_signed_version);
      !verified)
    return clear_then<Bytes>(folder, Failure<CacheError>{verified.error()});
  return std::move(installer).value();
}

CacheResult<Unit> store_installer_in_cache(const fs::path& folder, const Artifact& artifact, std::string_view installer,
                                           std::string_view public_key, bool require_signed_version) {
  if (auto verified = verify_installer_signature(installer, artifact.signature, public_key, artifact.version,
                                                 require_signed_version);
      !verified)
    return verified;
  const auto json = encode_metadata(Metadata{artifact, sha256_hex(installer)});
  if (!json) return cache_failure(CacheErrorKind::InvalidMetadata);
  if (auto created = create_folders(folder); !created) return cache_io_failure(created.error());
  if (auto cleared = clear_installer_cache(folder); !cleared) return cleared;
  if (auto written = write_file_flushed(folder / kInstallerPartFile, installer); !written)
    return cache_io_failure(written.error());
  if (auto written = write_file_flushed(folder / kMetadataPartFile, *json); !written)
    return cache_io_failure(written.error());
  if (auto moved = replace_file(folder / kInstallerPartFile, folder / kInstallerFile); !moved)
    return cache_io_failure(moved.error());
  if (auto moved = replace_file(folder / kMetadataPartFile, folder / kMetadataFile); !moved)
    return cache_io_failure(moved.error());
  return Unit{};
}

}  // namespace mirval
