#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/io_error.hpp"
#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "platform/folder_hold.hpp"

namespace mirval {

// The application log writer: "app.log" in the local data folder with "app.log.1" and
// "app.log.2" beside it. Its lock serialises every append, rotation included, within this
// process; `LogFolderHold` adds the lock that every process writing the folder shares.
class AppLog {
 public:
  explicit AppLog(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& path() const { return path_; }
  std::mutex& lock() const { return lock_; }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
  mutable std::mutex lock_;
};

// One append (its size check, rotation and write), or the export's read of the three files: the
// log's own mutex, then the folder's hold (FolderHold), which every process writing the folder
// shares, so that two of them never rotate at once.
class LogFolderHold {
 public:
  // Waits a moment at most for another process's hold; past that, the error of a busy lock.
  static IoResult<LogFolderHold> take(const AppLog& log);

 private:
  LogFolderHold(std::unique_lock<std::mutex> mutex, FolderHold folder)
      : mutex_(std::move(mutex)), folder_(std::move(folder)) {}
  std::unique_lock<std::mutex> mutex_;
  FolderHold folder_;  // let go before the mutex
};

inline constexpr std::uintmax_t kAppLogLimit = 2 * 1024 * 1024;
inline constexpr std::string_view kLocalDiagnosticsWarning =
    "Local diagnostics could not be saved. Check free space and folder permissions.";

// For the whole process, from its start: a write past the file-size limit fails with EFBIG (the
// line is lost and the warning stored) instead of a SIGXFSZ that would end the program. Children
// get the default action back when they are started.
void survive_file_size_limit();

// The level word of a line: "WARN" and "ERROR" byte for byte, "INFO" for anything else.
std::string_view log_level_word(std::string_view level);

// RFC 3339 in UTC with milliseconds and a Z: "2024-05-01T09:30:00.125Z" (24 characters).
std::string format_log_timestamp(std::chrono::system_clock::time_point when);

// Logs one entry through the run's AppLog, if it has one. Never fails its caller: a lost line
// adds the local-diagnostics warning. Takes the state lock only to fetch the log.
void write_app_log(SharedState& state, std::string_view level, std::string_view message);

// ERROR "Application error; kind=thread_unavailable; where=<where>; code=<errno>": a call (`where`
// names it) that could get no thread to run on and failed alone, the program going on.
void write_thread_unavailable_log(SharedState& state, std::string_view where, const std::system_error& error);

// Appends one redacted, filtered entry, rotating first when the line would pass the limit.
IoResult<Unit> append_app_log(const AppLog& log, std::string_view level, std::string_view message);

// The panic hook of a run with a log: ERROR "Application panicked" (skipped when it cannot be
// written), then the hook that was installed before, if any. Panics are reported after their
// unwinding, so the log's own lock is never held by the thread that runs this.
std::function<void()> log_panic(std::shared_ptr<AppLog> log, std::function<void()> previous);

// File helpers of the log, also used by the start-up cleanup and the diagnostics export.
// "The path itself" means lstat: a symbolic link is never followed.
IoResult<bool> is_real_dir(const std::filesystem::path& path);
IoResult<Unit> ensure_regular_file_path(const std::filesystem::path& path);
IoResult<Unit> remove_file_if_present(const std::filesystem::path& path);
IoResult<Unit> rename_if_present(const std::filesystem::path& from, const std::filesystem::path& to);
IoResult<std::optional<std::string>> read_log_tail(const std::filesystem::path& path);
// Appends the bytes to a regular file (created private to the user when missing), unflushed.
IoResult<Unit> append_log_line(const std::filesystem::path& path, std::string_view line);

}  // namespace mirval
