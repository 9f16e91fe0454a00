#include "being/being_path.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "being/being_action.hpp"
#include "core/engine_state.hpp"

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

// Whether the target is one of the files below the folder under another name (a hard link to the
// database, say): a backup written in place through it would overwrite what it saves.
bool is_a_file_within(const fs::path& target, const fs::path& folder) {
  struct stat wanted {};
  // A file of one name only cannot be any other.
  if (::stat(target.c_str(), &wanted) != 0 || !S_ISREG(wanted.st_mode) || wanted.st_nlink < 2) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino) return true;
  }
  return false;
}

}  // namespace

Status refuse_being_path(const AppPaths& paths, std::string_view action, const std::string& path) {
  if (path.find('\0') != std::string::npos) return fail(std::string(kWorkerStartText));
  if (action == "restore" && is_no_regular_file(path)) return fail(std::string(kNotProcessedText));
  if (action == "backup" && paths.roaming_dir) {
    const fs::path target = resolved(path);
    const fs::path being = being_dir(paths);
    for (const fs::path& kept : {being, being.parent_path() / kSafetyCopyFolderName})
      if (within(target, resolved(kept)) || is_a_file_within(target, kept)) return fail(std::string(kNotProcessedText));
  }
  return success();
}

}  // namespace mirval
