// The result line of a being action: the last non-blank line of the child's output. The first
// byte chooses the action and how the child ended; the rest is what it wrote. Blank lines after
// the result change nothing, and a success is only ever an exit code 0 without "error".
#include <array>

#include "being/being_action.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace mirval;

bool same(const BeingActionResult& a, const BeingActionResult& b) {
  if (a.ok() != b.ok()) return false;
  if (a.ok()) return a.value() == b.value();
  return a.error().message == b.error().message && a.error().restart_allowed == b.error().restart_allowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::array<std::string_view, 3> kActions = {"backup", "verify", "restore"};
  static constexpr std::array<std::optional<int>, 4> kExits = {0, 1, std::nullopt, 2};
  const std::string_view action = kActions[data[0] % kActions.size()];
  const std::filesystem::path folder = "/home/person/.local/share/mirval/being";

  BeingActionOutput output{std::string(fuzz::as_text(data + 1, size - 1)), kExits[(data[0] / 3) % kExits.size()]};
  const auto result = being_action_result(output, action, folder);
  if (result) {
    fuzz::check(output.exit_code == 0, "only exit code 0 succeeds", output.stdout_bytes);
    fuzz::check(!result.value().is_object() || !result.value().contains("error"), "a result with error fails",
                output.stdout_bytes);
  }
  BeingActionOutput padded = output;
  padded.stdout_bytes += "\n \t\r\n\n";
  fuzz::check(same(being_action_result(padded, action, folder), result), "blank lines after the result change nothing",
              output.stdout_bytes);
  return 0;
}
