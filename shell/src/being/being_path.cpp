#include "being/being_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "being/being_action.hpp"
#include "core/engine_state.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// The path with its links and "." and ".." resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) out = fs::absolute(path, ec).lexically_normal();
  return out;
}

// Whether `path` is `folder` or lies below it.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing separator of "/a/b/"
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool is_no_regular_file(const std::string& path) {
  std::error_code ec;
  const auto type = fs::status(path, ec).type();
  // What is missing or cannot be looked at is the engine's check to answer.
  return !ec && type != fs::file_type::not_found && type != fs::file_type::regular;
}

// A file or folder as the system knows it, whatever names (hard links, bind mounts) lead to it.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator==(const FileId&) const = default;
};

// The file's identity; empty with the error number in `error` when it cannot be looked at.
std::optional<FileId> id_of(const fs::path& path, bool follow, int& error) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    error = errno;
    return std::nullopt;
  }
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> id_of(const fs::path& path, bool follow) {
  int ignored = 0;
  return id_of(path, follow, ignored);
}

// The folder and everything below it; the error number that kept the walk from its end, 0 once
// it got there. A folder that is not there holds none of the being's files, and one the system
// refuses to open to us is skipped, as the engine could not write there either; any other error
// leaves files unseen, so the walk has not finished.
int add_ids_within(const fs::path& folder, std::vector<FileId>& ids) {
  int error = 0;
  const auto own = id_of(folder, true, error);
  if (!own) return error == ENOENT || error == ENOTDIR || error == EACCES ? 0 : error;
  ids.push_back(*own);
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (const auto id = id_of(it->path(), false, error))
      ids.push_back(*id);
    else if (error != ENOENT && error != EACCES)  // one removed meanwhile is none of them any more
      return error;
  }
  return ec.value();
}

// Whether the target, or a folder it would be written in, is one of them under another name: a
// backup written through it would land on what it saves.
bool reaches_one_of(const fs::path& target, const std::vector<FileId>& ids) {
  for (fs::path at = target;; at = at.parent_path()) {
    if (const auto id = id_of(at, true); id && std::find(ids.begin(), ids.end(), *id) != ids.end()) return true;
    if (at == at.parent_path()) return false;
  }
}

}  // namespace

bool in_being_folders(const AppPaths& paths, SharedState& state, std::string_view where, const std::string& path) {
  if (!paths.roaming_dir) return false;
  const fs::path target = resolved(path);
  const fs::path being = being_dir(paths);
  std::vector<FileId> kept_ids;
  for (const fs::path& kept : {being, being.parent_path() / kSafetyCopyFolderName}) {
    if (within(target, resolved(kept))) return true;
    if (const int error = add_ids_within(kept, kept_ids); error != 0) {
      write_app_log(
          state, "ERROR",
          "Application error; kind=being_folder_walk; where=" + std::string(where) + "; code=" + std::to_string(error));
      return true;
    }
  }
  return reaches_one_of(target, kept_ids);
}

Status refuse_being_path(const AppPaths& paths, SharedState& state, std::string_view action, const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(std::string(kWorkerStartText));
  if (action == "restore" && is_no_regular_file(path)) return fail(std::string(kNotProcessedText));
  if (action == "backup" && in_being_folders(paths, state, "backup_being", path))
    return fail(std::string(kNotProcessedText));
  return success();
}

}  // namespace mirval
