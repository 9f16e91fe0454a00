#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirval {

// One member of a JSON object as it stands in the text.
struct JsonMember {
  std::string name;             // decoded
  std::string_view name_text;   // as written: quotes and escapes included
  std::string_view value_text;  // as written, from its first byte to its last
};

// The members of a text that is exactly one JSON object (blanks, tabs, line feeds and carriage
// returns around it), in the order they stand, repeats included. The text is checked by the JSON
// grammar alone, so a number of any size or precision is read as it is written and nothing of a
// value is changed; strings must be UTF-8 with surrogate escapes in pairs; no byte-order mark; no
// deeper nesting than the house limit.
std::optional<std::vector<JsonMember>> read_json_object_members(std::string_view text);

// A value that read above, without the white space between its tokens.
std::string compact_json_text(std::string_view value_text);

}  // namespace mirval
