/*
 * Compares the origin prefix, then the byte after it.
 */
#include "desktop/page_origin.hpp"

namespace mirval {

bool is_page_origin(std::string_view uri) {
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) return false;
  if (uri.size() == kPageOrigin.size()) return true;
  const char next = uri[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace mirval
