/*
 * Keeps one downloaded update installer on disk together with a JSON record of its artifact and
 * hash. A download is opened as a part file, verified and hashed, then renamed into place, and its
 * record follows, so a record stands for an installer placed before it. Loading checks the record,
 * its version and target, then the installer's hash and signature. In loading and pruning, a bad
 * record, hash or signature empties the cache, while an Io failure while reading is reported and
 * the files stay.
 */
#include "update/installer_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/semver.hpp"
#include "platform/own_folder.hpp"
#include "update/signature.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMetadataBytes = 1024 * 1024;

// The cache folder, open; none when it is missing and not to be made. Made with its parents.
CacheResult<std::optional<UniqueFd>> open_cache_folder(const fs::path& folder, bool make) {
  if (make)
    if (auto parents = create_folders(folder.parent_path()); !parents) return cache_io_failure(parents.error());
  auto opened = open_own_folder(folder, make);
  if (!opened) return cache_io_failure(opened.error());
  return std::move(opened).value();
}

// Every name below that reaches a system call is one of the k*File constants: a literal, so its
// data() ends in the NUL the call needs.

// Removes the files, in this order; every removal is tried, the first failure is the one reported.
CacheResult<Unit> remove_cache_files(int folder, std::initializer_list<std::string_view> names) {
  std::optional<IoError> first;
  // A missing file counts as removed. If the second of four names fails with EACCES, the third and
  // fourth are still tried and EACCES is returned.
  for (const auto name : names)
    if (::unlinkat(folder, name.data(), 0) != 0 && errno != ENOENT && !first) first = io_failure(errno).error;
  if (first) return cache_io_failure(*first);
  return Unit{};
}

// The record goes first, so a clear cut short after one removal leaves an installer without a
// record, which loading treats as an empty cache, and not a record without its installer.
CacheResult<Unit> clear_folder(int folder) {
  return remove_cache_files(folder, {kMetadataFile, kInstallerFile, kInstallerPartFile, kMetadataPartFile});
}

// Opens a cached file for reading: none when it is missing; a link, anything but a regular file
// or a file above max_bytes is an error.
IoResult<std::optional<UniqueFd>> open_cached_file(int folder, std::string_view name, std::uint64_t max_bytes) {
  // O_NOFOLLOW makes a link fail the open, and O_NONBLOCK keeps a FIFO at this name from blocking
  // it until a writer comes, so the S_ISREG test below gets to refuse it.
  UniqueFd fd(::openat(folder, name.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>();
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return io_failure(EFBIG);
  return std::optional<UniqueFd>(std::move(fd));
}

CacheResult<std::optional<Metadata>> read_metadata(int folder) {
  auto file = open_cached_file(folder, kMetadataFile, kMaxMetadataBytes);
  if (!file) return cache_io_failure(file.error());
  if (!file.value()) return std::optional<Metadata>();
  std::string bytes;
  // The file can grow after fstat, so the limit is applied again here. Pieces are appended until
  // the total first exceeds 1048576 bytes and dropped after that, which bounds memory at the limit
  // plus one piece and still lets the check below see the excess.
  auto read = read_in_pieces(file.value()->get(), [&](std::string_view piece) {
    if (bytes.size() <= kMaxMetadataBytes) bytes.append(piece);
  });
  if (!read) return cache_io_failure(read.error());
  if (bytes.size() > kMaxMetadataBytes) return cache_io_failure(io_failure(EFBIG).error);
  auto metadata = decode_metadata(bytes);
  if (!metadata) return cache_failure(CacheErrorKind::InvalidMetadata);
  return std::optional<Metadata>(std::move(*metadata));
}

// Writes the record beside the installer, flushed, as "installer.json.part".
CacheResult<Unit> write_metadata_part(int folder, std::string_view json) {
  UniqueFd fd(::openat(folder, kMetadataPartFile.data(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return cache_io_failure(io_failure(errno).error);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cache_io_failure(io_failure(errno).error);
  if (!S_ISREG(st.st_mode)) return cache_io_failure(not_a_regular_file().error);
  if (auto written = write_all(fd.get(), json); !written) return cache_io_failure(written.error());
  // Write errors may surface only at fsync or close, so both results count before the caller
  // renames the file into place.
  if (::fsync(fd.get()) != 0 || fd.reset() != 0) return cache_io_failure(io_failure(errno).error);
  return Unit{};
}

CacheResult<Unit> rename_in(int folder, std::string_view from, std::string_view to) {
  if (::renameat(folder, from.data(), folder, to.data()) != 0) return cache_io_failure(io_failure(errno).error);
  return Unit{};
}

// A clear whose failure replaces the outcome that asked for it.
template <class T>
CacheResult<T> clear_then(int folder, CacheResult<T> outcome) {
  if (auto cleared = clear_folder(folder); !cleared) return cleared.failure();
  return outcome;
}

}  // namespace

CacheResult<Unit> clear_installer_cache(const fs::path& folder) {
  auto dir = open_cache_folder(folder, false);
  if (!dir) return dir.failure();
  if (!dir.value()) return Unit{};
  return clear_folder(dir.value()->get());
}

CacheResult<std::optional<Metadata>> read_installer_metadata(const fs::path& folder) {
  auto dir = open_cache_folder(folder, false);
  if (!dir) return dir.failure();
  if (!dir.value()) return std::optional<Metadata>();
  return read_metadata(dir.value()->get());
}

CacheResult<bool> prune_installer_cache(const fs::path& folder, std::string_view running_version) {
  auto opened = open_cache_folder(folder, false);
  if (!opened) return opened.failure();
  if (!opened.value()) return false;
  const int dir = opened.value()->get();
  auto record = read_metadata(dir);
  if (!record) {
    // The record may be intact when reading it fails, so nothing is removed; one that was read but
    // does not decode is cleared and still reported.
    if (record.error().kind == CacheErrorKind::Io) return record.failure();
    return clear_then<bool>(dir, record.failure());
  }
  // Without a record the leftovers are cleared, yet the answer is false even if an installer.bin
  // was among them.
  if (!record.value()) return clear_then<bool>(dir, false);
  // Read as the check reads the versions it offers, so whatever it cached is found again.
  const auto cached = parse_semver_lenient_v(record.value()->artifact.version);
  if (!cached) return clear_then<bool>(dir, cache_failure(CacheErrorKind::InvalidMetadata));
  const auto running = parse_semver_lenient_v(running_version);
  // The fault is in the caller's version, not in the cache, so the files stay.
  if (!running) return cache_failure(CacheErrorKind::InvalidMetadata);
  // With 1.4.0 running, a cached 1.5.0 gives a positive order and is kept; a cached 1.4.0 gives
  // zero and is cleared.
  if (semver_total_order(*cached, *running) > 0) return false;
  return clear_then<bool>(dir, true);
}

CacheResult<std::optional<UniqueFd>> load_cached_installer(const fs::path& folder, const Artifact& wanted,
                                                           std::string_view public_key, bool require_signed_version) {
  using Found = std::optional<UniqueFd>;
  auto opened = open_cache_folder(folder, false);
  if (!opened) return opened.failure();
  if (!opened.value()) return Found();
  const int dir = opened.value()->get();
  auto record = read_metadata(dir);
  if (!record) {
    if (record.error().kind == CacheErrorKind::Io) return record.failure();
    return clear_then<Found>(dir, record.failure());
  }
  if (!record.value()) return clear_then<Found>(dir, Found());
  const Metadata& metadata = *record.value();
  // The recorded url and signature are not compared: a changed url alone keeps the cache usable,
  // and the signature that counts is the wanted one, passed to the verification below.
  if (metadata.artifact.version != wanted.version || metadata.artifact.target != wanted.target)
    return clear_then<Found>(dir, Found());
  auto installer = open_cached_file(dir, kInstallerFile, kMaxInstallerBytes);
  if (!installer) return cache_io_failure(installer.error());
  if (!installer.value()) return clear_then<Found>(dir, Found());
  const int fd = installer.value()->get();
  auto digest = sha256_hex_of_file(fd);
  if (!digest) return cache_io_failure(digest.error());
  // An installer that no longer matches its record is dropped here, before its signature is looked
  // at.
  if (digest.value() != metadata.sha256) return clear_then<Found>(dir, cache_failure(CacheErrorKind::HashMismatch));
  if (auto verified = verify_installer_file(fd, wanted.signature, public_key, wanted.version, require_signed_version);
      !verified) {
    if (verified.error().kind == CacheErrorKind::Io) return verified.failure();
    return clear_then<Found>(dir, verified.failure());
  }
  return std::move(installer).value();
}

CacheResult<DownloadFile> open_download_file(const fs::path& folder) {
  auto opened = open_cache_folder(folder, true);
  if (!opened) return opened.failure();
  DownloadFile download{std::move(*opened.value()), {}};
  const int dir = download.folder.get();
  // O_EXCL below fails with EEXIST on a name already there, so a leftover must go first. The
  // installer and record of a filled cache are not touched and stay loadable while the download
  // runs.
  if (auto removed = remove_cache_files(dir, {kInstallerPartFile}); !removed) return removed.failure();
  // Reading is needed as well as writing because store_installer_in_cache verifies and hashes
  // through this same descriptor.
  download.file =
      UniqueFd(::openat(dir, kInstallerPartFile.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!download.file) return cache_io_failure(io_failure(errno).error);
  return download;
}

// Removal goes by name and leaves the download's descriptors open; the result is dropped, as the
// destructor that calls this has no way to report it.
void remove_download_file(const DownloadFile& download) noexcept {
  (void)::unlinkat(download.folder.get(), kInstallerPartFile.data(), 0);
}

CacheResult<Unit> store_installer_in_cache(const DownloadFile& download, const Artifact& artifact,
                                           std::string_view public_key, bool require_signed_version) {
  const int file = download.file.get();
  if (auto verified =
          verify_installer_file(file, artifact.signature, public_key, artifact.version, require_signed_version);
      !verified)
    return verified;
  auto digest = sha256_hex_of_file(file);
  if (!digest) return cache_io_failure(digest.error());
  const auto json = encode_metadata(Metadata{artifact, digest.value()});
  if (!json) return cache_failure(CacheErrorKind::InvalidMetadata);
  const int dir = download.folder.get();
  // The cache is emptied but for the download itself, which becomes "installer.bin".
  if (auto cleared = remove_cache_files(dir, {kMetadataFile, kInstallerFile, kMetadataPartFile}); !cleared)
    return cleared;
  // The bytes must reach the disk before the rename gives them the final name; otherwise a crash
  // could leave a truncated installer.bin.
  if (::fsync(file) != 0) return cache_io_failure(io_failure(errno).error);
  auto placed = write_metadata_part(dir, *json);
  if (placed) placed = rename_in(dir, kInstallerPartFile, kInstallerFile);
  if (placed) placed = rename_in(dir, kMetadataPartFile, kMetadataFile);
  if (!placed) (void)::unlinkat(dir, kMetadataPartFile.data(), 0);  // no half-written record is left
  return placed;
}

}  // namespace mirval
