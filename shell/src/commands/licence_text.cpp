/*
 * Gathers the licence file from the resource folder piece by piece and returns it only if it is
 * valid UTF-8.
 */
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/app_commands.hpp"

namespace mirval {

Result<std::string> licence_text(const AppPaths& paths) {
  std::string text;
  auto read =
      read_file_in_pieces(paths.resource_dir / "legal" / "EULA.txt", [&](std::string_view piece) { text += piece; });
  if (!read) return fail(read.error().message);
  // Checked on the whole text, because a piece may end inside a multi-byte character.
  if (!is_valid_utf8(text)) return fail("the licence file is not valid UTF-8");
  return text;
}

}  // namespace mirval
