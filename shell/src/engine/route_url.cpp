/*
 * Builds a URL by cleaning the route, cutting its fragment, splitting path from query and encoding
 * each with its own set of characters. The base is copied unchanged, and all that comes from the
 * route is appended after it. For example "a/../b c?x=1 2#top" adds "/b%20c?x=1%202".
 */
#include "engine/route_url.hpp"

#include <vector>

namespace mirval {
namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Works on bytes, so a space becomes %20 and a two-byte UTF-8 character two escapes. A "%" passes
// through, which keeps escapes already in the route.
void append_encoded(std::string& out, char c, std::string_view extra) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b > 0x7E || c == ' ' || extra.find(c) != std::string_view::npos) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_lower(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_lower(s, ".%2e") || equals_lower(s, "%2e.") || equals_lower(s, "%2e%2e");
}

// A ".." drops the segment before it, or nothing at the root. As the last segment, a dot form
// leaves an empty one, so "a/.." gives "/" and "a/b/.." gives "/a/".
std::string normalise_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    const bool last = slash == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out += '/';
    for (const char c : segment) append_encoded(out, c, "\"#<>?`{}");
  }
  return out;
}

}  // namespace

std::string engine_route_url(std::string_view base, std::string_view route) {
  std::string cleaned;
  // Done before the path is split, so that a tab between two dots cannot hide a "..".
  for (const char c : route)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  std::string_view rest = cleaned;
  while (!rest.empty() && is_c0_or_space(rest.back())) rest.remove_suffix(1);
  // Cut before the search for "?", since a "?" inside the fragment starts no query.
  rest = rest.substr(0, rest.find('#'));

  const std::size_t question = rest.find('?');
  std::string path(rest.substr(0, question));
  // Only the path is changed; a backslash in the query stays.
  for (char& c : path)
    if (c == '\\') c = '/';
  std::string url(base);
  url += normalise_path(path);
  if (question != std::string_view::npos) {
    url += '?';
    for (const char c : rest.substr(question + 1)) append_encoded(url, c, "\"#<>'");
  }
  return url;
}

}  // namespace mirval
