// The program's own origin: any request path is answered from the compiled-in table (the page when
// nothing else fits), with the body that table holds, its type, and every nonce placeholder filled.
#include <algorithm>

#include "base/utf8.hpp"
#include "fuzz_support.hpp"
#include "package/app_context.hpp"
#include "package/page_scan.hpp"
#include "package/serve_asset.hpp"

namespace {

using namespace mirval;

// Nonces counted up, so a run can be repeated.
std::uint64_t next_nonce() {
  static std::uint64_t n = 0;
  return ++n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const EmbeddedAssets assets(generated_assets());
  static const std::optional<std::string> csp = packaged_config().csp;
  const auto path = fuzz::as_text(data, size);

  fuzz::check(is_valid_utf8(percent_decode_path(path)), "a decoded path is UTF-8", path);
  auto response = serve_asset(path, assets, csp, next_nonce);
  fuzz::check(response.ok(), "every path is answered", path);
  const AssetResponse& asset = response.value();
  const auto listed = assets.list();
  fuzz::check(std::any_of(listed.begin(), listed.end(), [&](const AssetEntry& e) { return e.path == asset.path; }),
              "only a table path is served", asset.path);
  fuzz::check(asset.content_type == content_type_for(asset.path), "the type is the served path's", asset.path);

  const bool page = asset.content_security_policy.has_value();
  fuzz::check(asset.body.find(kScriptNoncePlaceholder) == std::string::npos &&
                  asset.body.find(kStyleNoncePlaceholder) == std::string::npos,
              "no nonce placeholder is left in the body", path);
  if (!page) fuzz::check(asset.body == assets.get(asset.path), "the body is the table's", asset.path);
  return 0;
}
