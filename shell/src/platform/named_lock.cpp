#include "platform/named_lock.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "base/retry_on_eintr.hpp"
#include "platform/own_folder.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// A place for the lock files; the local data folder is made when missing, the runtime folder
// must exist.
struct LockPlace {
  fs::path folder;
  bool make_parent = false;
};

// Where the lock files may lie, in the order they are tried.
std::vector<LockPlace> lock_places(std::string_view identifier, const AppPaths& paths) {
  std::vector<LockPlace> places;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
    places.push_back({fs::path(runtime) / identifier, false});
  if (paths.local_dir) places.push_back({*paths.local_dir / "locks", true});
  return places;
}

// The place's folder as a private folder of ours, made when missing; none when it is refused
// (anyone else who could write in it could swap the lock files).
std::optional<UniqueFd> open_lock_folder(const LockPlace& place) {
  if (place.make_parent && !create_folders(place.folder.parent_path())) return std::nullopt;
  auto opened = open_own_folder(place.folder, true);
  if (!opened) return std::nullopt;
  return std::move(opened).value();
}

std::string lock_file_name(std::string_view name) {
  if (const auto slash = name.rfind('\\'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name) + ".lock";
}

// The lock file in an open lock folder, made 0600 when missing, never through a link.
Result<UniqueFd> open_lock_file(int folder, const char* name, int flags) {
  UniqueFd fd(::openat(folder, name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
  if (!fd) return fail(std::string("cannot open the lock file: ") + std::strerror(errno));
  return fd;
}

// The same by its path, through its folder once that passes as a private one. Nothing is
// allocated on the way to the lock: the update check that takes it ends with its own failure line
// when memory runs out, and it takes the lock before anything else.
Result<UniqueFd> open_lock_file(const fs::path& file, int flags) {
  const std::string& text = file.native();
  const std::size_t slash = text.rfind('/');
  char folder[PATH_MAX] = ".";
  if (slash != std::string::npos) {
    const std::size_t length = slash == 0 ? 1 : slash;  // the root keeps its slash
    if (length >= sizeof folder)
      return fail(std::string("cannot open the lock folder: ") + std::strerror(ENAMETOOLONG));
    text.copy(folder, length);
    folder[length] = '\0';
  }
  auto opened = open_own_folder(folder, false);
  if (!opened) return fail("cannot open the lock folder: " + opened.error().message);
  if (!opened.value()) return fail(std::string("cannot open the lock folder: ") + std::strerror(ENOENT));
  return open_lock_file(opened.value()->get(), text.c_str() + (slash == std::string::npos ? 0 : slash + 1), flags);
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
  for (const LockPlace& place : lock_places(identifier, paths))
    if (open_lock_folder(place)) return place.folder;
  return fail("no folder for the lock files");
}

fs::path named_lock_file(const fs::path& folder, std::string_view name) { return folder / lock_file_name(name); }

Result<PresenceLock> PresenceLock::open(const fs::path& file) {
  auto fd = open_lock_file(file, 0);
  if (!fd) return fd.failure();
  return hold(std::move(fd).value());
}

Result<PresenceLock> PresenceLock::open_named(std::string_view identifier, const AppPaths& paths,
                                              std::string_view name) {
  std::string last = "no folder for the lock files";
  for (const LockPlace& place : lock_places(identifier, paths)) {
    auto folder = open_lock_folder(place);
    if (!folder) continue;
    auto fd = open_lock_file(folder->get(), lock_file_name(name).c_str(), 0);
    if (!fd) {
      last = fd.error();
      continue;
    }
    auto lock = hold(std::move(fd).value());
    if (lock) return lock;
    last = lock.error();
  }
  return fail(last);
}

Result<PresenceLock> PresenceLock::hold(UniqueFd file) {
  const int fd = file.get();
  PresenceLock lock(std::move(file));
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
  auto fd = open_lock_file(file, O_NONBLOCK);
  if (!fd) return fd.failure();
  if (retry_on_eintr([&] { return flock(fd.value().get(), LOCK_EX | LOCK_NB); }) == 0)
    return std::optional<ExclusiveLock>(ExclusiveLock(std::move(fd).value()));
  if (errno == EWOULDBLOCK) return std::optional<ExclusiveLock>();
  return fail(std::string("cannot lock: ") + std::strerror(errno));
}

}  // namespace mirval
