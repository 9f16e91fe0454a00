#include "base/utf8.hpp"
#include "commands/app_commands.hpp"
#include "commands/file_blocks.hpp"

namespace mirval {

Result<std::string> licence_text(const AppPaths& paths) {
  std::string text;
  auto read = read_file_blocks(paths.resource_dir / "legal" / "EULA.txt", 64 * 1024,
                               [&](std::string_view block) { text += block; });
  if (!read) return fail(read.error());
  if (!is_valid_utf8(text)) return fail("the licence file is not valid UTF-8");
  return text;
}

}  // namespace mirval
