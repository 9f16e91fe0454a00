#include "desktop/setup_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/panic.hpp"
#include "log/app_log.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxFactTextBytes = 32;

std::string fact_text(const std::string& text) {
  return text.size() <= kMaxFactTextBytes && VERSION_PATTERN.matches(text) ? text : "unknown";
}

// Creates (or truncates) an empty file, following no link at the path.
IoResult<Unit> create_empty_file(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return io_failure(errno);
  close(fd);
  return Unit{};
}

// Removes the engine's old raw error logs once; the marker says it was done.
IoResult<Unit> remove_legacy_logs(const fs::path& local_dir) {
  const fs::path marker = local_dir / kLegacyCleanupMarker;
  if (auto checked = ensure_regular_file_path(marker); !checked) return checked;
  std::error_code ec;
  if (fs::exists(marker, ec)) return Unit{};
  const fs::path logs = local_dir / "logs";
  auto real_dir = is_real_dir(logs);
  if (!real_dir) return real_dir.failure();
  if (real_dir.value()) {
    for (const char* name : {"sidecar-stderr.log", "sidecar-stderr.previous.log"}) {
      if (auto checked = ensure_regular_file_path(logs / name); !checked) return checked;
      if (auto removed = remove_file_if_present(logs / name); !removed) return removed;
    }
  }
  return create_empty_file(marker);
}

// Opens "app.log" once for appending (creating it) to prove it can be written.
bool app_log_writable(const fs::path& path) {
  if (!ensure_regular_file_path(path)) return false;
  // As the log writer opens it: private to the user, and never blocking on something swapped in.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void set_up_app_log(SharedState& state, const fs::path& local_dir, bool cleanup_failed, const SystemFacts& facts) {
  auto log = std::make_shared<AppLog>(local_dir);
  if (!app_log_writable(log->path()) ||
      (cleanup_failed && !append_app_log(*log, "WARN", "Legacy log cleanup failed"))) {
    add_warning(state, kLocalDiagnosticsWarning);
    return;
  }
  state.with([&](EngineState& s) {
    s.diagnostic_log = log->path().string();
    set_panic_hook(log_panic(log, take_panic_hook()));
    s.app_log = log;
    s.system_facts = facts;
  });
}

bool being_database_present(const AppPaths& paths) {
  std::error_code ec;
  const auto size = fs::file_size(being_dir(paths) / "dozize.qov", ec);
  return !ec && size > 0;
}

}  // namespace

std::string start_line(const SystemFacts& facts) {
  return "App started; version=" + fact_text(facts.app_version) + "; Windows=" + fact_text(facts.windows_version) +
         "; CPU cores=" + std::to_string(facts.cpu_cores) + "; RAM MB=" + std::to_string(facts.ram_mb) +
         "; GPU present=" + (facts.gpu_present ? "yes" : "no");
}

namespace {

void run_setup_steps(SetupOutcome& outcome, const StateRef& state, const AppPaths& paths,
                     const PackagedConfig& config, const SystemFacts& facts, const StartupServices& services) {
  std::error_code ec;
  if (!paths.local_dir || (fs::create_directories(*paths.local_dir, ec), ec)) {
    add_warning(*state, kLocalDiagnosticsWarning);
  } else {
    const bool cleanup_failed = !remove_legacy_logs(*paths.local_dir).ok();
    set_up_app_log(*state, *paths.local_dir, cleanup_failed, facts);
  }
  write_app_log(*state, "INFO", start_line(facts));

  if (!paths.local_dir) {
    add_warning(*state, kUpdateStorageWarning);
  } else {
    if (services.prune_installer_cache_and_stale_installers)
      services.prune_installer_cache_and_stale_installers(state, *paths.local_dir / "updater-cache", config.version);
    outcome.update_storage = *paths.local_dir;
  }

  const bool being_exists = being_database_present(paths);
  state->with([&](EngineState& s) { s.being_exists = being_exists; });

  if (services.start_engine) {
    if (auto started = services.start_engine(state); !started) {
      write_app_log(*state, "ERROR", "Application server failed");
      state->with([&](EngineState& s) { s.error = started.error(); });
    }
  }
  if (services.spawn_startup_update_check) services.spawn_startup_update_check(state);
}

}  // namespace

SetupOutcome setup_app(const StateRef& state, const AppPaths& paths, const PackagedConfig& config,
                       const SystemFacts& facts, const StartupServices& services) {
  SetupOutcome outcome;
  // On the main thread nothing else would catch it: a thread that cannot start or memory running
  // out ends the set-up where it happened, reported (and logged once the log exists), and the
  // window still opens.
  run_catching_panics([&] { run_setup_steps(outcome, state, paths, config, facts, services); });
  return outcome;
}

}  // namespace mirval
