// Route joining: whatever route the page names, the address stays on the engine's host and port,
// holds only characters a URL carries, has no dot segments left, and joins to itself again.
#include <string>

#include "engine/route_url.hpp"
#include "fuzz_support.hpp"

namespace {

constexpr std::string_view kBase = "http://127.0.0.1:49152";

bool is_dot_segment(std::string_view segment) {
  std::string lower;
  for (char c : segment) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "." || lower == ".." || lower == "%2e" || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto route = mirval::fuzz::as_text(data, size);
  const std::string url = mirval::engine_route_url(kBase, route);
  using mirval::fuzz::check;

  check(url.starts_with(kBase) && url.size() > kBase.size() && url[kBase.size()] == '/',
        "the address starts with the base and a slash", url);
  const std::string_view rest = std::string_view(url).substr(kBase.size());
  for (char c : rest)
    check(c > 0x20 && c < 0x7F && c != '#' && c != '"' && c != '<' && c != '>', "only URL characters follow the base",
          url);
  const std::string_view path = rest.substr(0, rest.find('?'));
  check(path.find('\\') == std::string_view::npos, "no backslash is left in the path", url);
  for (std::size_t start = 1; start <= path.size();) {
    const auto slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    check(!is_dot_segment(segment), "no dot segment is left", url);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The join puts its own "/" between base and route, so the route it wrote starts after that one.
  check(mirval::engine_route_url(kBase, rest.substr(1)) == url, "a joined route joins to itself", url);
  return 0;
}
