#include "log/app_log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/retry_on_eintr.hpp"
#include "base/unique_fd.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// `text` is the message after redaction and the allow-list; the time is taken here, under the
// hold, so that the lines of the folder stand in the order of their times.
std::string build_line(std::string_view level, const std::string& text) {
  const std::string_view word = log_level_word(level);
  std::string line = format_log_timestamp(std::chrono::system_clock::now());
  line.reserve(line.size() + word.size() + text.size() + 3);
  line += ' ';
  line += word;
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

// The size of "app.log" following links, 0 when it does not exist.
IoResult<std::uintmax_t> log_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return static_cast<std::uintmax_t>(st.st_size);
  if (errno == ENOENT) return std::uintmax_t{0};
  return io_failure(errno);
}

// app.log.2 goes, app.log.1 becomes app.log.2, app.log becomes app.log.1; the first error stops it.
IoResult<Unit> rotate(const AppLog& log) {
  const fs::path first = log.folder() / "app.log.1";
  const fs::path second = log.folder() / "app.log.2";
  if (auto r = ensure_regular_file_path(first); !r) return r;
  if (auto r = ensure_regular_file_path(second); !r) return r;
  if (auto r = remove_file_if_present(second); !r) return r;
  if (auto r = rename_if_present(first, second); !r) return r;
  return rename_if_present(log.path(), first);
}

// A disk that fills up in the middle of a line takes its first bytes: they go again, so that the
// next line does not run on from them. Only while they are still the file's end, since another
// process may append to the same file.
void drop_torn_line(int fd, std::size_t written) {
  if (written == 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND: the end of our own bytes
  struct stat st {};
  if (end < static_cast<off_t>(written) || ::fstat(fd, &st) != 0 || st.st_size != end) return;
  (void)::ftruncate(fd, end - static_cast<off_t>(written));
}

}  // namespace

IoResult<Unit> append_log_line(const fs::path& path, std::string_view line) {
  // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO put there after the check never takes the line.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return io_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = retry_on_eintr([&] { return ::write(fd.get(), line.data() + written, line.size() - written); });
    if (n < 0) {
      const int error = errno;
      drop_torn_line(fd.get(), written);
      return io_failure(error);
    }
    written += static_cast<std::size_t>(n);
  }
  if (fd.reset() != 0) return io_failure(errno);
  return Unit{};
}

void survive_file_size_limit() { ::signal(SIGXFSZ, SIG_IGN); }

AppLog::AppLog(std::filesystem::path folder) : folder_(std::move(folder)), path_(folder_ / "app.log") {}

std::string_view log_level_word(std::string_view level) {
  if (level == "WARN") return "WARN";
  if (level == "ERROR") return "ERROR";
  return "INFO";
}

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return buf;
}

IoResult<Unit> append_app_log(const AppLog& log, std::string_view level, std::string_view message) {
  // Redaction needs no lock, and the first one of a process compiles its patterns: done before
  // the hold, it never keeps the other writers of the folder waiting.
  const std::string text = filter_log_message(redact_log_text(message));
  auto hold = LogFolderHold::take(log);
  if (!hold) return hold.failure();
  const std::string line = build_line(level, text);
  if (auto r = ensure_regular_file_path(log.path()); !r) return r;
  auto size = log_size(log.path());
  if (!size) return size.failure();
  if (size.value() + line.size() > kAppLogLimit) {
    if (auto r = rotate(log); !r) return r;
  }
  return append_log_line(log.path(), line);
}

void write_app_log(SharedState& state, std::string_view level, std::string_view message) {
  std::shared_ptr<AppLog> log = state.with([](EngineState& s) { return s.app_log; });
  if (!log) return;
  if (!append_app_log(*log, level, message)) add_warning(state, kLocalDiagnosticsWarning);
}

std::function<void()> log_panic(std::shared_ptr<AppLog> log, std::function<void()> previous) {
  return [log = std::move(log), previous = std::move(previous)] {
    (void)append_app_log(*log, "ERROR", "Application panicked");
    if (previous) previous();
  };
}

}  // namespace mirval
