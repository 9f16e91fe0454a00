#include <fcntl.h>

#include <cerrno>

#include "base/unique_fd.hpp"
#include "commands/app_commands.hpp"
#include "core/tasks.hpp"
#include "update/signature.hpp"

namespace mirval {

Result<std::string> executable_sha256(const std::filesystem::path& executable) {
  // "/proc/self/exe" itself opens the running image, even once the installed file was replaced
  // or deleted; the path the link names would be another file then, or none.
  const std::filesystem::path path = executable.empty() ? std::filesystem::path("/proc/self/exe") : executable;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(io_failure(errno).error.message);
  auto digest = sha256_hex_of_file(fd.get());
  if (!digest) return fail(digest.error().message);
  return std::move(digest).value();
}

Result<nlohmann::ordered_json> app_info(SharedState& state, const std::filesystem::path& executable) {
  const auto diagnostic_log = state.with([](EngineState& s) { return s.diagnostic_log; });
  auto digest = run_blocking([&] { return executable_sha256(executable); });
  if (!digest) return fail("the blocking task panicked");
  if (!digest->ok()) return fail(digest->error());

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["built_at"] = kBuiltAt;
  out["sha256"] = std::move(*digest).value();
  out["diagnostic_log"] = diagnostic_log ? nlohmann::ordered_json(*diagnostic_log) : nullptr;
  return out;
}

}  // namespace mirval
