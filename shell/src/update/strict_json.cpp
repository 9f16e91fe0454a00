#include "update/strict_json.hpp"

#include <algorithm>

#include "base/json_text.hpp"

namespace mirval {
namespace {

using nlohmann::json;

struct TooDeep {};

// Where each container stands, so the names of the outer objects can be filed under it.
struct Frame {
  bool object = false;
  std::string where;        // the container's place, for the outer ones
  std::string key;          // the member being read, in an object
  std::size_t element = 0;  // the next element's index, in an array
};

}  // namespace

std::size_t KeyedJson::count(const std::string& where, std::string_view name) const {
  const auto found = names.find(where);
  if (found == names.end()) return 0;
  return static_cast<std::size_t>(std::count(found->second.begin(), found->second.end(), name));
}

std::optional<KeyedJson> parse_keyed_json(std::string_view text) {
  // The parser would skip a byte-order mark silently, and stop at a NUL byte.
  if (starts_with_byte_order_mark(text) || has_nul_byte(text)) return std::nullopt;
  KeyedJson out;
  std::vector<Frame> frames;
  auto place = [&]() -> std::string {
    if (frames.empty()) return "";
    Frame& parent = frames.back();
    return "/" + (parent.object ? parent.key : std::to_string(parent.element));
  };
  auto next_element = [&] {
    if (!frames.empty() && !frames.back().object) ++frames.back().element;
  };
  json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kJsonDepthLimit) throw TooDeep{};
        frames.push_back({event == json::parse_event_t::object_start, frames.size() <= 1 ? place() : "", {}, 0});
        if (frames.back().object && frames.size() <= 2) out.names[frames.back().where];
        break;
      case json::parse_event_t::key:
        frames.back().key = parsed.get<std::string>();
        if (frames.size() <= 2) out.names[frames.back().where].push_back(frames.back().key);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames.pop_back();
        next_element();
        break;
      case json::parse_event_t::value:
        next_element();
        break;
    }
    return true;
  };
  try {
    out.value = json::parse(text, callback, false);
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

}  // namespace mirval
