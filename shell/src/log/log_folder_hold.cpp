// The lock around every append to the application log, shared by every process that writes its
// folder: without it two processes that both find "app.log" full rotate twice, and a whole
// generation of lines is deleted.
#include "log/app_log.hpp"

namespace mirval {

IoResult<LogFolderHold> LogFolderHold::take(const AppLog& log) {
  std::unique_lock mutex(log.lock());
  auto folder = FolderHold::take(log.folder());
  if (!folder) return folder.failure();
  return LogFolderHold(std::move(mutex), std::move(folder).value());
}

}  // namespace mirval
