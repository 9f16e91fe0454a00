#pragma once

// The file helpers every layer shares.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.hpp"

namespace mirval {

// Reads a whole regular file. A missing file is none; a link, a folder, a FIFO or anything else that
// is not a regular file is an error, and so is a file above max_bytes. Never blocks, never follows a
// link at the path itself.
IoResult<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, std::size_t max_bytes);

// Writes the bytes to the path (created or truncated, private to the user), flushes them to disk
// when asked, and closes the file. A partly written file stays where it is; a link or anything but
// a regular file at the path is refused.
IoResult<Unit> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool flush);
inline IoResult<Unit> write_file_flushed(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole_file(path, bytes, true);
}

// Moves a file over another, replacing it.
IoResult<Unit> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes the bytes to `temp` as write_whole_file does, then moves it over `path`: a reader finds
// the file before or the file after, never a part of it. A `temp` that could not be put in place
// is removed.
IoResult<Unit> replace_file_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  std::string_view bytes, bool flush);

// Creates the folder and its missing parents; an existing folder is fine.
IoResult<Unit> create_folders(const std::filesystem::path& folder);

// Hands the file at the path (opened as it is, links followed) to take in pieces, as read_in_pieces
// does; opening and reading fail with the system's error.
IoResult<std::uint64_t> read_file_in_pieces(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& take);

// Reads up to size bytes at the offset into `into`, continuing after partial reads, without moving
// the descriptor's offset. Fewer only where the file ends; the number of bytes read.
IoResult<std::size_t> read_at(int fd, std::uint64_t offset, char* into, std::size_t size);

// Hands the file behind the descriptor to take in pieces of at most 1 MiB, from its start to its
// end, without moving the descriptor's offset. The number of bytes read.
IoResult<std::uint64_t> read_in_pieces(int fd, const std::function<void(std::string_view)>& take);

// Writes all of the bytes at the descriptor's offset, continuing after partial writes.
IoResult<Unit> write_all(int fd, std::string_view bytes);

// A read-only view of a whole file, mapped rather than read, so that it costs no memory of its own.
class FileMapping {
 public:
  static IoResult<FileMapping> map(int fd);
  FileMapping(FileMapping&& other) noexcept;
  FileMapping& operator=(FileMapping&&) = delete;
  ~FileMapping();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  FileMapping(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mirval
