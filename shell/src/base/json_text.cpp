/*
 * Parses JSON with nlohmann::json behind checks made on the raw text, and writes values back
 * compactly. Depth is counted by a plain loop before parsing, so later recursion over a parsed
 * value stays bounded. parse_keyed_json also records member names through parser callbacks, in
 * order and with repeats, because the parsed value keeps a single member per name; its frame stack
 * mirrors the containers currently open.
 */
#include "base/json_text.hpp"

#include <algorithm>

namespace mirval {
namespace {

using nlohmann::json;

// Brackets inside strings do not count, and opening and closing kinds are not matched, which is
// left to the parser. With a limit of 2, "[[]]" passes and the third bracket of "[[[" exceeds it.
bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Where each container stands, so the names of the outer objects can be filed under it.
struct Frame {
  bool object = false;
  std::string where;        // the container's place, for the outer ones
  std::string key;          // the member being read, in an object
  std::size_t element = 0;  // the next element's index, in an array
};

}  // namespace

bool nested_too_deep(std::string_view text) { return nesting_exceeds(text, kJsonDepthLimit); }

// Recursion is bounded: what comes from outside is nested no deeper than kJsonDepthLimit.
void dismantle_json(nlohmann::json& value) noexcept {
  // Children are emptied first, so each clear() destroys only plain values and containers that are
  // already empty.
  if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
    for (auto& member : *object) dismantle_json(member.second);
    object->clear();
  } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
    for (auto& element : *array) dismantle_json(element);
    array->clear();
  }
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  if (has_nul_byte(text) || nested_too_deep(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::size_t KeyedJson::count(const std::string& where, std::string_view name) const {
  const auto found = names.find(where);
  if (found == names.end()) return 0;
  return static_cast<std::size_t>(std::count(found->second.begin(), found->second.end(), name));
}

const std::vector<std::string>& KeyedJson::names_at(const std::string& where) const {
  static const std::vector<std::string> none;
  const auto found = names.find(where);
  return found == names.end() ? none : found->second;
}

std::optional<KeyedJson> parse_keyed_json(std::string_view text) {
  // The parser would skip a byte-order mark silently, and stop at a NUL byte.
  if (starts_with_byte_order_mark(text) || has_nul_byte(text) || nested_too_deep(text)) return std::nullopt;
  KeyedJson out;
  std::vector<Frame> frames;
  auto place = [&]() -> std::string {
    if (frames.empty()) return "";
    Frame& parent = frames.back();
    return "/" + (parent.object ? parent.key : std::to_string(parent.element));
  };
  // The index advances once an element is complete, be it a plain value or a closed container: in
  // [1,{}] the object stands at "/1".
  auto next_element = [&] {
    if (!frames.empty() && !frames.back().object) ++frames.back().element;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // The size is read before the push, so places are worked out for the outermost container
        // and its direct children. For {"a":{"b":1}} the name "a" is filed under "" and "b" under
        // "/a".
        frames.push_back({event == json::parse_event_t::object_start, frames.size() <= 1 ? place() : "", {}, 0});
        // The bare lookup creates the entry, so an object without members still has an empty list.
        if (frames.back().object && frames.size() <= 2) out.names[frames.back().where];
        break;
      case json::parse_event_t::key:
        frames.back().key = parsed.get<std::string>();
        if (frames.size() <= 2) out.names[frames.back().where].push_back(frames.back().key);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        // The closed container goes first, so that the index advanced next is its parent's.
        frames.pop_back();
        next_element();
        break;
      case json::parse_event_t::value:
        next_element();
        break;
    }
    return true;
  };
  out.value = json::parse(text, callback, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  // Invalid UTF-8 in a string is written as U+FFFD; the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_string_text(std::string_view text) { return compact_json(nlohmann::json(text)); }

}  // namespace mirval
