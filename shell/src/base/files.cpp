/*
 * Reads, writes, maps and replaces files through POSIX calls, handing system errors back in an
 * IoResult. read_file_if_present and write_whole_file open a descriptor first and judge it with
 * fstat, so the check and the later I/O concern the same file even if the path changes in between.
 * Whole replacement builds on this: the bytes go into a temporary file, which is closed before
 * rename moves it into place.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/retry_on_eintr.hpp"
#include "base/unique_fd.hpp"

namespace mirval {

IoResult<std::optional<std::string>> read_file_if_present(const std::filesystem::path& path, std::size_t max_bytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here, before fstat could
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return io_failure(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (S_ISDIR(st.st_mode)) return io_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return io_failure(EFBIG);

  // Up to one byte past the bound, so a file that grew since fstat is still refused.
  const std::size_t cap = max_bytes + 1;
  // The one extra byte lets a file of unchanged size reach its end without growing the buffer: for
  // 10 bytes under a bound of 100 the buffer is 11, the first read can bring 10 and the next
  // returns 0.
  std::string bytes(std::min(cap, static_cast<std::size_t>(st.st_size) + 1), '\0');
  std::size_t got = 0;
  while (true) {
    if (got == bytes.size()) {
      if (bytes.size() >= cap) break;
      bytes.resize(std::min(cap, bytes.size() * 2));
    }
    const ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), bytes.data() + got, bytes.size() - got); });
    if (n < 0) return io_failure(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return io_failure(EFBIG);
  bytes.resize(got);
  return std::optional<std::string>(std::move(bytes));
}

IoResult<Unit> write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool flush) {
  // The mode applies only when the file is created; an existing one keeps its permissions.
  // O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return io_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (flush && ::fsync(fd.get()) != 0) return io_failure(errno);
  // Closing can report a delayed write error, so its result counts too.
  if (fd.reset() != 0) return io_failure(errno);
  return Unit{};
}

IoResult<Unit> write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd, bytes.data() + written, bytes.size() - written); });
    if (n < 0) return io_failure(errno);
    // Bytes remain to be written at this point, so going on after a zero could loop forever
    // without progress.
    if (n == 0) return io_failure(EIO);
    written += static_cast<std::size_t>(n);
  }
  return Unit{};
}

IoResult<std::uint64_t> read_in_pieces(int fd, const std::function<void(std::string_view)>& take) {
  constexpr std::size_t kPiece = 1024 * 1024;
  std::vector<char> buffer(kPiece);
  std::uint64_t offset = 0;
  while (true) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset)); });
    if (n < 0) return io_failure(errno);
    if (n == 0) return offset;
    // The view points into the buffer that the next read overwrites, so take must copy what it
    // wants to keep.
    take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
  }
}

IoResult<std::uint64_t> read_file_in_pieces(const std::filesystem::path& path,
                                            const std::function<void(std::string_view)>& take) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_failure(errno);
  return read_in_pieces(fd.get(), take);
}

IoResult<std::size_t> read_at(int fd, std::uint64_t offset, char* into, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n =
        retry_on_eintr([&] { return ::pread(fd, into + got, size - got, static_cast<off_t>(offset + got)); });
    if (n < 0) return io_failure(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

IoResult<FileMapping> FileMapping::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null view that the destructor leaves
  // alone.
  if (size == 0) return FileMapping(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return io_failure(errno);
  return FileMapping(data, size);
}

// The source is left null and empty, so only one of the two objects unmaps the pages.
FileMapping::FileMapping(FileMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

FileMapping::~FileMapping() {
  if (data_) ::munmap(data_, size_);
}

IoResult<Unit> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return io_failure(errno);
  return Unit{};
}

IoResult<Unit> replace_file_whole(const std::filesystem::path& path, const std::filesystem::path& temp,
                                  std::string_view bytes, bool flush) {
  auto placed = write_whole_file(temp, bytes, flush);
  if (placed) placed = replace_file(temp, path);
  // The first failure is already held in the result, so the outcome of this clean-up cannot
  // replace it.
  if (!placed) (void)::unlink(temp.c_str());
  return placed;
}

IoResult<Unit> create_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failure<IoError>{IoError{ec, ec.message()}};
  return Unit{};
}

}  // namespace mirval
