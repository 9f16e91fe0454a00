#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/retry_on_eintr.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// A folder of our own: created 0700 if missing, refused if it is anything but a real folder of ours
// that only we can write (anyone else could swap the lock files in it).
bool private_folder(const fs::path& folder) {
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  return lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct flock first_byte(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// Never waits: false (EAGAIN or EACCES) when another holder's lock is in the way.
bool try_lock(int fd, short type) {
  struct flock lock = first_byte(type);
  return retry_on_eintr([&] { return fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

// Whether a lock of another open file (another copy's share) stands in the way of an exclusive one.
bool others_hold(int fd) {
  struct flock lock = first_byte(F_WRLCK);
  return fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

}  // namespace

Result<fs::path> lock_folder(std::string_view identifier, const AppPaths& paths) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const fs::path folder = fs::path(runtime) / identifier;
    if (private_folder(folder)) return folder;
  }
  if (paths.local_dir) {
    std::error_code ec;
    fs::create_directories(*paths.local_dir, ec);
    const fs::path folder = *paths.local_dir / "locks";
    if (!ec && private_folder(folder)) return folder;
  }
  return fail("no folder for the lock files");
}

fs::path named_lock_file(const fs::path& folder, std::string_view name) {
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return folder / (std::string(name) + ".lock");
}

PresenceLock::PresenceLock(PresenceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), existed_(other.existed_) {}

PresenceLock::~PresenceLock() {
  if (fd_ >= 0) close(fd_);
}

Result<PresenceLock> PresenceLock::open(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(std::string("cannot open the lock file: ") + std::strerror(errno));
  PresenceLock lock(fd, false);
  // Every copy holds a share, so a share of another open file means a copy was here first. Nothing
  // waits: a share that cannot be had (someone holds the file exclusively) reads as another copy
  // holding it, so whoever can open the file cannot hold the start back.
  if (!try_lock(fd, F_RDLCK)) {
    if (errno != EAGAIN && errno != EACCES) return fail(std::string("cannot lock: ") + std::strerror(errno));
    lock.existed_ = true;
    return lock;
  }
  lock.existed_ = others_hold(fd);
  return lock;
}

Result<std::optional<ExclusiveLock>> ExclusiveLock::try_acquire(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return fail(std::string("cannot open the lock file: ") + std::strerror(errno));
  if (retry_on_eintr([&] { return flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0)
    return std::optional<ExclusiveLock>(ExclusiveLock(std::move(fd)));
  if (errno == EWOULDBLOCK) return std::optional<ExclusiveLock>();
  return fail(std::string("cannot lock: ") + std::strerror(errno));
}

}  // namespace mirval
