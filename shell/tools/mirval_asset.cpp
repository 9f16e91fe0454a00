// Prints what the shell answers for one path of its own origin, so that tools outside the
// program (the page tests) can serve the page exactly as the shell does:
//   status line, headers (Content-Type, Content-Security-Policy when set), a blank line, the body.
//
//   mirval-asset /index.html

#include <iostream>

#include "package/app_context.hpp"
#include "package/serve_asset.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: mirval-asset PATH\n";
    return 2;
  }
  const mirval::AppContext context = mirval::generated_context();
  const auto response = mirval::serve_asset(argv[1], context.assets, context.config.csp);
  if (!response) {
    std::cout << "404\n\n" << response.error() << "\n";
    return 1;
  }
  std::cout << "200\n";
  std::cout << "Content-Type: " << response.value().content_type << "\n";
  if (response.value().content_security_policy)
    std::cout << "Content-Security-Policy: " << *response.value().content_security_policy << "\n";
  std::cout << "\n" << response.value().body << std::flush;
  return 0;
}
