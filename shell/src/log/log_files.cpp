// The file helpers of the application log. "The path itself" is lstat: a symbolic link is never
// followed, and anything but a regular file at a log path is refused, since opening a FIFO or a
// device would block or misdirect the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

IoResult<struct stat> lstat_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_failure(errno);
  return st;
}

bool is_not_found(const IoError& e) { return e.code == std::errc::no_such_file_or_directory; }

}  // namespace

IoResult<bool> is_real_dir(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) {
    if (is_not_found(st.error())) return false;
    return st.failure();
  }
  return S_ISDIR(st.value().st_mode);
}

IoResult<Unit> ensure_regular_file_path(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) {
    if (is_not_found(st.error())) return Unit{};
    return st.failure();
  }
  if (!S_ISREG(st.value().st_mode)) return not_a_regular_file();
  return Unit{};
}

IoResult<Unit> remove_file_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  return Unit{};
}

IoResult<Unit> rename_if_present(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) return io_failure(errno);
  return Unit{};
}

IoResult<std::optional<std::string>> read_log_tail(const std::filesystem::path& path) {
  auto st = lstat_path(path);
  if (!st) {
    if (is_not_found(st.error())) return std::optional<std::string>();
    return st.failure();
  }
  if (!S_ISREG(st.value().st_mode)) return std::optional<std::string>();

  // O_NOFOLLOW and O_NONBLOCK keep a path swapped after the check from blocking or redirecting us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return io_failure(errno);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return io_failure(errno);
  if (!S_ISREG(opened.st_mode)) return std::optional<std::string>();

  const auto length = static_cast<std::uintmax_t>(opened.st_size);
  const std::uintmax_t start = length > kAppLogLimit ? length - kAppLogLimit : 0;
  std::string bytes(static_cast<std::size_t>(length - start), '\0');
  const auto got = read_at(fd.get(), start, bytes.data(), bytes.size());  // fewer where the file shrank meanwhile
  if (!got) return got.failure();
  bytes.resize(got.value());
  if (length > kAppLogLimit) {
    // The first line is usually cut; keep whole lines only.
    const auto lf = bytes.find('\n');
    bytes.erase(0, lf == std::string::npos ? bytes.size() : lf + 1);
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace mirval
