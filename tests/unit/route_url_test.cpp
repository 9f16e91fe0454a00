/*
 * Joins one base address with a table of routes and compares the complete URL, so a route that
 * altered the host or port would fail its row.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/route_url.hpp"

namespace mirval {
namespace {

TEST(EngineRouteUrl, ReadsTheRouteAsAUrl) {
  const std::string base = "http://127.0.0.1:8080";
  // Dot segments are resolved even when escaped, so a/%2E%2e ends at the root, and a backslash
  // becomes a slash in the path but not in the query.
  const struct {
    std::string route, url;
  } cases[] = {
      {"status", "/status"},
      {"memory/top?limit=12", "/memory/top?limit=12"},
      {"vault#frag", "/vault"},
      {"/lead", "//lead"},
      {"", "/"},
      {"a b?q=x y", "/a%20b?q=x%20y"},
      {"caf\xC3\xA9", "/caf%C3%A9"},
      {"a/../b/./c", "/b/c"},
      {"../../up", "/up"},
      {"a/%2E%2e", "/"},
      {"a\\b?c\\d", "/a/b?c\\d"},
      {"x?it's", "/x?it%27s"},
      {"li\tne\n", "/line"},
      {"@evil.example/x", "/@evil.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_route_url(base, c.route), base + c.url) << c.route;
}

}  // namespace
}  // namespace mirval
