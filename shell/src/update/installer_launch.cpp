#include "update/installer_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

extern char** environ;

namespace mirval {
namespace {

namespace fs = std::filesystem;

Failure<UpdaterFailure> io_failure(const std::string& what) {
  return {{UpdaterFailureKind::io, what + ": " + std::strerror(errno)}};
}

Result<fs::path, UpdaterFailure> write_installer(const fs::path& temp_root, std::string_view bytes) {
  std::string folder = (temp_root / "mirval-update-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return io_failure("cannot make the installer folder");
  const fs::path file = fs::path(folder) / "mirval-installer";
  UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return io_failure("cannot create the installer");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return io_failure("cannot write the installer");
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd.get()) != 0) return io_failure("cannot sync the installer");
  if (fd.reset() != 0) return io_failure("cannot close the installer");
  return file;
}

// Starts the installer in a session of its own with stdio on /dev/null, default signal handling
// and no descriptor of ours.
Result<Unit, UpdaterFailure> start_detached(const fs::path& installer) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = installer.string();
  std::string passive = "--passive";
  char* argv[] = {program.data(), passive.data(), nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    return io_failure("cannot start the installer");
  }
  return Unit{};
}

}  // namespace

fs::path installer_temp_root() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp == '/') return tmp;
  return "/tmp";
}

void exit_after_install() {
  std::fflush(nullptr);
  std::_Exit(0);
}

Result<Unit, UpdaterFailure> install_update_record(const UpdateRecord& record, std::string_view installer_bytes,
                                                   const fs::path& temp_root,
                                                   const std::function<void()>& exit_program) {
  auto installer = write_installer(temp_root, installer_bytes);
  if (!installer) return Failure<UpdaterFailure>{installer.error()};
  if (record.settings && record.settings->before_exit) record.settings->before_exit();
  if (auto started = start_detached(installer.value()); !started) return started;
  exit_program();
  return Unit{};
}

}  // namespace mirval
