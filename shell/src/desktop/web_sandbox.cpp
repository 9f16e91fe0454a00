/*
 * Turns on WebKit's sandbox only after a trial run of bubblewrap has succeeded. The trial can be
 * started early and its pid parked in a variable without a lock, which is why both ends stay on
 * one thread. The availability check takes that pid, or starts a trial itself, and blocks until
 * the child exits.
 */
#include "desktop/web_sandbox.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "base/retry_on_eintr.hpp"

extern char** environ;

namespace mirval {
namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// Starts bubblewrap once with every namespace the sandbox unshares; only its exit status matters.
// 0 when it could not be started.
pid_t start_bubblewrap_probe() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Gives the child /dev/null as its standard streams, so bubblewrap's own messages stay out of
  // the program's output.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // The read-only bind of the whole root lets /bin/true find its loader and libraries inside the
  // new mount namespace.
  char* argv[] = {const_cast<char*>(kBubblewrap),
                  const_cast<char*>("--unshare-all"),
                  const_cast<char*>("--die-with-parent"),
                  const_cast<char*>("--ro-bind"),
                  const_cast<char*>("/"),
                  const_cast<char*>("/"),
                  const_cast<char*>("/bin/true"),
                  nullptr};
  pid_t pid = 0;
  const int error = posix_spawn(&pid, kBubblewrap, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly; the pid means something only when that is 0.
  return error == 0 ? pid : 0;
}

bool bubblewrap_probe_succeeded(pid_t pid) {
  if (pid <= 0) return false;
  int status = 0;
  retry_on_eintr([&] { return waitpid(pid, &status, 0); });
  // A child ended by a signal counts as a failure, like a non-zero exit.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The probe started ahead by start_web_sandbox_probe, until a web context takes its answer.
pid_t early_probe = 0;

}  // namespace

Status web_sandbox_available() {
  // Clearing the slot keeps a pid from being waited for twice; a later call runs a fresh probe.
  const pid_t probe = std::exchange(early_probe, 0);
  if (access(kBubblewrap, X_OK) != 0) return fail(std::string(kBubblewrap) + " is not installed");
  if (access(kDbusProxy, X_OK) != 0) {
    bubblewrap_probe_succeeded(probe);  // a probe started ahead is reaped all the same
    return fail(std::string(kDbusProxy) + " is not installed");
  }
  if (!bubblewrap_probe_succeeded(probe > 0 ? probe : start_bubblewrap_probe()))
    return fail("bubblewrap cannot create its namespaces here");
  return success();
}

void start_web_sandbox_probe() {
  // A pending probe is kept, since overwriting its pid would leave that child unreaped.
  if (early_probe == 0 && access(kBubblewrap, X_OK) == 0) early_probe = start_bubblewrap_probe();
}

void enable_web_sandbox(WebKitWebContext* context) {
  if (auto available = web_sandbox_available(); !available) {
    std::fprintf(stderr, "MIRVAL: the page runs without the web sandbox: %s.\n", available.error().c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace mirval
