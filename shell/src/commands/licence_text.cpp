#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "commands/app_commands.hpp"

namespace mirval {

Result<std::string> licence_text(const AppPaths& paths) {
  const auto path = paths.resource_dir / "legal" / "EULA.txt";
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno ? std::strerror(errno) : "the licence file could not be opened");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("the licence file could not be read");
  if (!is_valid_utf8(text)) return fail("the licence file is not valid UTF-8");
  return text;
}

}  // namespace mirval
