#include "update/installer_launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/retry_on_eintr.hpp"
#include "base/unique_fd.hpp"
#include "engine/child_launch.hpp"
#include "platform/own_folder.hpp"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderPrefix = "mirval-update-";
constexpr const char* kInstallerName = "mirval-installer";
// Where the installer's descriptor sits in the started process, open across the start: an
// interpreter reads a script through /dev/fd/3, which is the verified file, not its path.
constexpr int kInstallerFd = 3;

Failure<UpdaterFailure> failure(UpdaterFailureKind kind, const std::string& what) { return {{kind, what}}; }
Failure<UpdaterFailure> io_failure(const std::string& what, int error = errno) {
  return failure(UpdaterFailureKind::io, what + ": " + std::strerror(error));
}

// The install root, made when missing, opened without following a link and checked: one of
// ours that others can only read (restored from a backup, say) is taken back to 0700.
Result<UniqueFd, UpdaterFailure> open_install_root(const fs::path& root) {
  auto opened = open_own_folder(root, true);
  if (!opened) return failure(UpdaterFailureKind::io, "the installer folder cannot be used: " + opened.error().message);
  return std::move(*opened.value());
}

// A folder of a new random name in the root, made 0700.
Result<std::string, UpdaterFailure> make_private_folder(int root) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return io_failure("cannot name the installer folder");
    std::string name(kFolderPrefix);
    for (const unsigned char r : random) name += kLetters[r % (sizeof kLetters - 1)];
    if (::mkdirat(root, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return io_failure("cannot make the installer's own folder");
  }
  return io_failure("cannot make the installer's own folder", EEXIST);
}

// The installer written into its private folder and open for starting; removed again when it
// goes out of scope unless kept.
class PlacedInstaller {
 public:
  PlacedInstaller(UniqueFd root, std::string name) : root_(std::move(root)), name_(std::move(name)) {}
  PlacedInstaller(const PlacedInstaller&) = delete;
  PlacedInstaller& operator=(const PlacedInstaller&) = delete;
  ~PlacedInstaller() {
    if (kept_) return;
    if (folder_) ::unlinkat(folder_.get(), kInstallerName, 0);
    ::unlinkat(root_.get(), name_.c_str(), AT_REMOVEDIR);
  }

  // Copies the source file in, synced, executable by this user alone; then the descriptor to
  // start it from, checked to be the file written and to lie where programs may run.
  Result<Unit, UpdaterFailure> write(int source) {
    folder_ = UniqueFd(::openat(root_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_) return io_failure("cannot open the installer's own folder");
    UniqueFd out(::openat(folder_.get(), kInstallerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!out) return io_failure("cannot create the installer");
    std::optional<IoError> failed;
    auto copied = read_in_pieces(source, [&](std::string_view piece) {
      if (failed) return;
      if (auto written = write_all(out.get(), piece); !written) failed = written.error();
    });
    if (!copied) return failure(UpdaterFailureKind::io, "cannot read the installer: " + copied.error().message);
    if (failed) return failure(UpdaterFailureKind::io, "cannot write the installer: " + failed->message);
    if (::fchmod(out.get(), 0700) != 0) return io_failure("cannot make the installer executable");
    if (::fsync(out.get()) != 0) return io_failure("cannot sync the installer");
    // The copy to start from, opened before the writer closes: nothing but this folder's owner
    // could have put another file at the name, and the two must be one file.
    start_ = UniqueFd(::openat(folder_.get(), kInstallerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!start_) return io_failure("cannot open the installer");
    struct stat written {
    }, opened{};
    if (::fstat(out.get(), &written) != 0 || ::fstat(start_.get(), &opened) != 0)
      return io_failure("cannot read the installer");
    if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino)
      return io_failure("the installer was replaced", EEXIST);
    // A file open for writing cannot be started.
    if (out.reset() != 0) return io_failure("cannot close the installer");
    struct statvfs where {};
    if (::fstatvfs(start_.get(), &where) != 0) return io_failure("cannot read the installer's file system");
    if (where.f_flag & ST_NOEXEC) return io_failure("programs cannot run from the installer folder", EACCES);
    return Unit{};
  }

  int start_fd() const { return start_.get(); }
  std::string shown_path(const fs::path& root) const { return (root / name_ / kInstallerName).string(); }
  void keep() { kept_ = true; }

 private:
  UniqueFd root_;
  std::string name_;
  UniqueFd folder_;
  UniqueFd start_;
  bool kept_ = false;
};

// The child's side of a start: only calls that are safe between fork and exec. The installer's
// descriptor goes to kInstallerFd and stays open across the exec; the report pipe tells the
// parent why the exec failed.
[[noreturn]] void exec_in_child(int installer, int null, int report, char* const argv[]) {
  ::setsid();
  reset_child_signals();
  // Out of the way of the numbers they go to.
  const int high_installer = ::fcntl(installer, F_DUPFD_CLOEXEC, 10);
  const int high_null = ::fcntl(null, F_DUPFD_CLOEXEC, 10);
  const int high_report = ::fcntl(report, F_DUPFD_CLOEXEC, 10);
  const int placed[] = {high_null, high_null, high_null, high_installer, high_report};
  static_assert(kInstallerFd == 3, "the installer's descriptor follows the standard streams");
  if (high_installer >= 0 && high_null >= 0 && high_report >= 0 && place_descriptors(placed) &&
      ::fcntl(kInstallerFd + 1, F_SETFD, FD_CLOEXEC) == 0 && ::close_range(kInstallerFd + 2, ~0U, 0) == 0)
    ::fexecve(kInstallerFd, argv, environ);
  const int error = errno;
  const int to = high_report >= 0 ? kInstallerFd + 1 : report;
  (void)!::write(to, &error, sizeof error);
  ::_exit(127);
}

// Starts the installer from its descriptor in a session of its own with stdio on /dev/null,
// default signal handling and no descriptor of ours but its own.
Result<Unit, UpdaterFailure> start_detached(int installer, std::string shown_path) {
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return io_failure("cannot open /dev/null");
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return io_failure("cannot start the installer");
  UniqueFd report_read(report[0]), report_write(report[1]);
  std::string passive = "--passive";
  char* argv[] = {shown_path.data(), passive.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return io_failure("cannot start the installer");
  if (pid == 0) exec_in_child(installer, null.get(), report_write.get(), argv);
  report_write.reset();
  int error = 0;
  const ssize_t got = retry_on_eintr([&] { return ::read(report_read.get(), &error, sizeof error); });
  if (got == 0) return Unit{};  // the pipe closed on a successful exec
  ::waitpid(pid, nullptr, 0);
  return io_failure("cannot start the installer", got == sizeof error ? error : EIO);
}

// The names in an open folder, read through a copy of its descriptor; what cannot be read is
// left out.
std::vector<std::string> folder_entries(int folder) {
  std::vector<std::string> names;
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return names;
  DIR* listing = ::fdopendir(copy);
  if (!listing) {
    ::close(copy);
    return names;
  }
  ::rewinddir(listing);  // the copy shares the original's position
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

// A real folder at the name, not a link to one.
bool is_folder_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

// Removes the folder at the name with all it holds, working through descriptors only: a link
// inside is removed itself, never followed.
void remove_folder_at(int parent, const std::string& name) {
  {
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return;
    for (const std::string& entry : folder_entries(folder.get())) {
      if (is_folder_at(folder.get(), entry))
        remove_folder_at(folder.get(), entry);
      else
        ::unlinkat(folder.get(), entry.c_str(), 0);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void exit_after_install() {
  std::fflush(nullptr);
  std::_Exit(0);
}

Result<Unit, UpdaterFailure> install_update_record(const UpdateRecord& record, int installer,
                                                   const fs::path& install_root,
                                                   const std::function<void()>& exit_program) {
  auto root = open_install_root(install_root);
  if (!root) return root.failure();
  auto name = make_private_folder(root.value().get());
  if (!name) return name.failure();
  PlacedInstaller placed(std::move(root).value(), std::move(name).value());
  if (auto written = placed.write(installer); !written) return written;
  const auto& settings = record.settings;
  if (!settings || !settings->verify) return failure(UpdaterFailureKind::signature_invalid, "no verifier");
  if (auto verified = settings->verify(placed.start_fd(), record.release.signature, record.release.version); !verified)
    return failure(UpdaterFailureKind::signature_invalid, verified.error());

  if (settings->before_exit) settings->before_exit();
  if (auto started = start_detached(placed.start_fd(), placed.shown_path(install_root)); !started) return started;
  placed.keep();
  exit_program();
  return Unit{};
}

void remove_stale_installer_folders(const fs::path& install_root) {
  auto opened = open_own_folder(install_root, false);
  if (!opened || !opened.value()) return;
  const int root = opened.value()->get();
  for (const std::string& name : folder_entries(root))
    if (name.starts_with(kFolderPrefix) && is_folder_at(root, name)) remove_folder_at(root, name);
}

}  // namespace mirval
