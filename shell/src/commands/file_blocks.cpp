/*
 * Reads a file with plain POSIX calls into one reused buffer and passes on each filled part.
 */
#include "commands/file_blocks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.hpp"

namespace mirval {

Status read_file_blocks(const std::filesystem::path& path, std::size_t block_size,
                        const std::function<void(std::string_view)>& take) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  // block_size must be above 0: a read of zero bytes returns 0, which below counts as the end of
  // the file.
  std::vector<char> block(block_size);
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) return success();
    // The view points into the buffer that the next read overwrites, so take must copy what it
    // keeps.
    take(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace mirval
