#include <openssl/evp.h>

#include <array>
#include <memory>

#include "commands/app_commands.hpp"
#include "commands/file_blocks.hpp"
#include "core/tasks.hpp"

namespace mirval {
namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> executable_sha256(const std::filesystem::path& executable) {
  const std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 is unavailable");
  // "/proc/self/exe" itself opens the running image, even once the installed file was replaced
  // or deleted; the path the link names would be another file then, or none.
  const std::filesystem::path path = executable.empty() ? std::filesystem::path("/proc/self/exe") : executable;
  auto read = read_file_blocks(
      path, 64 * 1024, [&](std::string_view block) { EVP_DigestUpdate(ctx.get(), block.data(), block.size()); });
  if (!read) return fail(read.error());
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &size);

  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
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
