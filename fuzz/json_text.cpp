// The engine's JSON reader: exactly one value, nested no deeper than the limit. What it accepts
// is what the plain reader accepts within the limit (the whole text, a NUL byte included), and its
// compact text reads back the same.
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;
using namespace mirval;

// Deepest nesting of arrays and objects, without recursion.
std::size_t nesting(const json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto value = parse_json_text(text);
  // The plain reader takes a NUL byte for the end of the text; JSON holds none, so a text with
  // one is refused here rather than read up to it.
  const json plain = json::parse(text, nullptr, false);
  const bool plain_within =
      !plain.is_discarded() && nesting(plain) <= kJsonDepthLimit && text.find('\0') == std::string_view::npos;

  fuzz::check(value.has_value() == plain_within, "accepts exactly the JSON nested within the limit", text);
  if (!value) return 0;
  fuzz::check(*value == plain, "reads the value the plain reader reads", text);

  const std::string compact = compact_json(*value);
  const auto again = parse_json_text(compact);
  fuzz::check(again.has_value(), "reads its own compact text", compact);
  fuzz::check(compact_json(*again) == compact, "compact text reads back the same", compact);
  return 0;
}
