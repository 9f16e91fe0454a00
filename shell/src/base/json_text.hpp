#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirval {

// Deepest nesting of arrays and objects accepted from outside; deeper input is not JSON to us, so
// a hostile reply can never exhaust the stack when it is written out again.
inline constexpr std::size_t kJsonDepthLimit = 128;

// Whether the text holds a NUL byte. The JSON reader takes one for the end of the text and would
// ignore whatever follows it; JSON itself holds none, so such a text is never JSON to us.
inline bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the text starts with a UTF-8 byte-order mark (U+FEFF). The JSON reader skips one
// silently, but it is no JSON whitespace, so a peer's text that starts with one is not JSON to us.
inline bool starts_with_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Exactly one JSON value (white space around it allowed), or nothing.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// Compact JSON text. `json` writes object members in byte order of their keys, `ordered_json` in
// insertion order.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace mirval
