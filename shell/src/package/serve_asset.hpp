#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "package/embedded_assets.hpp"

namespace mirval {

// One answer to the web view: the body and the headers to send with it.
struct AssetResponse {
  std::string path;  // the table path that was served
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::string body;
};

// Draws one nonce number; the shell reads the system's random source.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t system_random_u64();

// Percent-decodes a request path; bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode_path(std::string_view path);

// The configured policy with the page's nonces and hashes added to script-src and style-src.
struct PolicySources {
  std::vector<std::string> script_nonces;
  std::vector<std::string> script_hashes;
  std::vector<std::string> style_nonces;
  std::vector<std::string> style_hashes;
};
std::string merge_policy(std::string_view policy, const PolicySources& sources);

// The answer for one request path of the program's own origin: the table lookup with its
// fall-backs (the page for anything unknown), fresh nonces and the merged policy for the page.
// Fails only when the table lacks even the page.
Result<AssetResponse> serve_asset(std::string_view request_path, const EmbeddedAssets& assets,
                                  const std::optional<std::string>& csp, const NonceSource& nonce = system_random_u64);

// "text/html; charset=utf-8" for the page, "text/plain; charset=utf-8" for the notes.
std::string content_type_for(std::string_view path);

}  // namespace mirval
