#pragma once

#include <string>
#include <string_view>

namespace mirval {

// The address of an engine route the page names: base, "/", then the route as given, read the way
// a browser reads a URL. A "?" starts the query, a "#" starts a fragment that is dropped, "." and
// ".." segments are resolved, a backslash counts as "/", and characters a URL cannot carry are
// percent-encoded. The route can never leave the base's host and port.
std::string engine_route_url(std::string_view base, std::string_view route);

}  // namespace mirval
