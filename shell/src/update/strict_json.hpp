#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval {

// A JSON document with the member names of its outer objects as they stood in the text, repeats
// included (the parsed value keeps only the last of a repeated name).
struct KeyedJson {
  nlohmann::json value;
  // By where the object stands: "" for the top-level value, "/name" or "/index" for one of its
  // members or elements.
  std::map<std::string, std::vector<std::string>> names;

  std::size_t count(const std::string& where, std::string_view name) const;
};

// Exactly one JSON value in UTF-8, with only blanks, tabs, line feeds and carriage returns around
// it: no byte-order mark, no text after it, nested no deeper than the house limit.
std::optional<KeyedJson> parse_keyed_json(std::string_view text);

}  // namespace mirval
