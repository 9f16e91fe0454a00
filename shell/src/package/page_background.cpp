/*
 * Finds the page's background colour by plain text search, without parsing the CSS, and gives
 * nothing unless it is a '#' with six hex digits.
 */
#include "package/page_background.hpp"

#include <cctype>

namespace mirval {

std::optional<std::string> page_background_colour(std::string_view html) {
  const std::size_t rule = html.find(":root {");
  if (rule == std::string_view::npos) return std::nullopt;
  const std::size_t end = html.find('}', rule);
  // Stops at the first closing brace, so a --bg in a later rule is not picked up.
  const std::string_view body = html.substr(rule, end == std::string_view::npos ? std::string_view::npos : end - rule);
  const std::size_t name = body.find("--bg:");
  if (name == std::string_view::npos) return std::nullopt;
  std::size_t at = name + 5;
  while (at < body.size() && body[at] == ' ') ++at;
  const std::string_view colour = body.substr(at, 7);
  if (colour.size() != 7 || colour[0] != '#') return std::nullopt;
  for (char c : colour.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(colour);
}

}  // namespace mirval
