// The stored ZIP layout: per entry a local header, its name and its data; then the central
// directory, assembled in memory and written at once; then the end record. No compression, no
// extra fields, no comments, no data descriptors, no ZIP64.
#include "diagnostics/stored_zip.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k32BitLimit = std::uint64_t{1} << 32;
constexpr std::uint16_t kVersion = 20;      // 2.0; as "made by", MS-DOS attributes
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01; the time field stays 0 (00:00:00)

Failure<IoError> invalid_data(std::string_view message) { return {IoError{kInvalidDataKind, std::string(message)}}; }

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes the length as a 32-bit count: feed large data in pieces.
  constexpr std::size_t kPiece = std::size_t{1} << 30;
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, data.size() - at);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + at), static_cast<uInt>(n));
  }
  return static_cast<std::uint32_t>(crc);
}

// The fields both headers share, from "version needed" to "extra field length".
void put_common_fields(std::string& out, const ArchiveEntry& entry, std::uint32_t crc) {
  put16(out, kVersion);
  put16(out, 0);  // general purpose flags: no UTF-8 mark, no data descriptor
  put16(out, 0);  // method: stored
  put16(out, 0);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, static_cast<std::uint32_t>(entry.data.size()));
  put32(out, static_cast<std::uint32_t>(entry.data.size()));
  put16(out, static_cast<std::uint16_t>(entry.name.size()));
  put16(out, 0);
}

std::string local_header(const ArchiveEntry& entry, std::uint32_t crc) {
  std::string out;
  put32(out, 0x04034B50);
  put_common_fields(out, entry, crc);
  out += entry.name;
  return out;
}

void append_central_header(std::string& out, const ArchiveEntry& entry, std::uint32_t crc, std::uint32_t offset) {
  put32(out, 0x02014B50);
  put16(out, kVersion);
  put_common_fields(out, entry, crc);
  put16(out, 0);  // comment length
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  put32(out, 0);  // external attributes
  put32(out, offset);
  out += entry.name;
}

std::string end_record(std::uint16_t count, std::uint32_t directory_size, std::uint32_t directory_offset) {
  std::string out;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, directory_size);
  put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// Appends bytes to the file, counting its position as it goes.
class ArchiveFile {
 public:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  std::uint64_t position() const { return position_; }

  IoResult<Unit> write(std::string_view bytes) {
    if (auto written = write_all(fd_, bytes); !written) return written;
    position_ += bytes.size();
    return Unit{};
  }

 private:
  int fd_;
  std::uint64_t position_ = 0;
};

IoResult<Unit> write_archive(int fd, const std::vector<ArchiveEntry>& entries) {
  // The count and name fields are 16 bits wide; the export's few fixed names never come near.
  if (entries.size() > std::numeric_limits<std::uint16_t>::max()) return invalid_data(kArchiveTooLargeText);
  ArchiveFile file(fd);
  std::string directory;
  for (const ArchiveEntry& entry : entries) {
    if (entry.data.size() >= k32BitLimit) return invalid_data(kLogTooLargeText);
    if (entry.name.size() > std::numeric_limits<std::uint16_t>::max()) return invalid_data(kArchiveTooLargeText);
    const std::uint64_t offset = file.position();
    if (offset >= k32BitLimit) return invalid_data(kArchiveTooLargeText);
    const std::uint32_t crc = crc_of(entry.data);
    if (auto r = file.write(local_header(entry, crc)); !r) return r;
    if (auto r = file.write(entry.data); !r) return r;
    append_central_header(directory, entry, crc, static_cast<std::uint32_t>(offset));
  }
  // The directory's offset has a 32-bit field too: refused like a header past the limit.
  const std::uint64_t directory_offset = file.position();
  if (directory_offset >= k32BitLimit || directory.size() >= k32BitLimit) return invalid_data(kArchiveTooLargeText);
  if (auto r = file.write(directory); !r) return r;
  return file.write(end_record(static_cast<std::uint16_t>(entries.size()), static_cast<std::uint32_t>(directory.size()),
                               static_cast<std::uint32_t>(directory_offset)));
}

// A new private file beside the target, under a short name of its own (a long target name must
// not push it past the name limit): created exclusively, so never an existing file or a link
// planted there, mode 0600, close-on-exec. Removed again unless it became the target.
class Sibling {
 public:
  static IoResult<std::unique_ptr<Sibling>> create(const fs::path& target) {
    std::string name = (target.parent_path() / ".diagnostics-XXXXXX.zip.part").string();
    UniqueFd fd(::mkostemps(name.data(), 9, O_CLOEXEC));
    if (!fd) return io_failure(errno);
    return std::unique_ptr<Sibling>(new Sibling(std::move(fd), fs::path(name)));
  }
  ~Sibling() {
    fd_.reset();
    if (!renamed_) ::unlink(path_.c_str());  // a failure to remove it changes nothing for the caller
  }
  int fd() const { return fd_.get(); }

  // Flushed to disk and closed first, so the target is never a partly written archive.
  IoResult<Unit> rename_over(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return io_failure(errno);
    if (fd_.reset() != 0) return io_failure(errno);
    // rename replaces whatever is at the target itself and never writes through a link.
    if (::rename(path_.c_str(), target.c_str()) != 0) return io_failure(errno);
    renamed_ = true;
    return Unit{};
  }

 private:
  Sibling(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  fs::path path_;
  bool renamed_ = false;
};

}  // namespace

IoResult<Unit> write_stored_zip(const fs::path& target, const std::vector<ArchiveEntry>& entries) {
  if (auto r = ensure_regular_file_path(target); !r) return r;
  auto sibling = Sibling::create(target);
  if (!sibling) return sibling.failure();
  if (auto r = write_archive(sibling.value()->fd(), entries); !r) return r;
  return sibling.value()->rename_over(target);
}

}  // namespace mirval
