/*
 * Decides which file a restore reads and owns the private copy when one is needed. Choosing tests
 * the path against the being's folders, opens the source, then copies it through a folder
 * descriptor, so creating and unlinking the copy stay in the folder that was opened.
 */
#include "being/restore_source.hpp"

#include <fcntl.h>

#include "base/files.hpp"
#include "being/being_action.hpp"
#include "being/being_path.hpp"
#include "platform/own_folder.hpp"

namespace mirval {
namespace {

constexpr const char* kCopyName = "being.qov";

// Copies the open source into the private folder as kCopyName, 0600; false when it cannot.
bool write_copy(int folder, int source) {
  (void)::unlinkat(folder, kCopyName, 0);  // a copy a killed shell left
  UniqueFd out(::openat(folder, kCopyName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return false;
  bool written = true;
  // After a failed write the remaining pieces are skipped, so a later success cannot hide the
  // failure.
  const auto read = read_in_pieces(source, [&](std::string_view piece) {
    if (written) written = write_all(out.get(), piece).ok();
  });
  return read.ok() && written && out.reset() == 0;
}

}  // namespace

Result<RestoreSource> RestoreSource::choose(const AppPaths& paths, SharedState& state, const std::string& path) {
  if (!in_being_folders(paths, state, "restore_being", path)) return RestoreSource(path, UniqueFd());
  const UniqueFd source(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return RestoreSource(path, UniqueFd());

  const std::string cannot = std::string(kNotProcessedCheckText);
  if (!paths.local_dir) return fail(cannot);
  const std::filesystem::path folder_path = *paths.local_dir / kRestoreCopyFolderName;
  auto folder = open_own_folder(folder_path, true);
  if (!folder || !folder.value()) return fail(cannot);
  // Built before the copying starts, so that a half-written copy is removed on failure too.
  RestoreSource copy((folder_path / kCopyName).string(), std::move(*folder.value()));
  if (!write_copy(copy.folder_.get(), source.get())) return fail(cannot);  // the copy goes with `copy`
  return copy;
}

RestoreSource::~RestoreSource() {
  // With no folder held, the chosen file itself was read and must stay.
  if (folder_) (void)::unlinkat(folder_.get(), kCopyName, 0);
}

}  // namespace mirval
