/*
 * Turns the compiled-in JSON texts into typed configuration, with a failed parse surfacing as
 * std::logic_error. generated_context parses afresh on each call, while packaged_config keeps its
 * own copy, separate from any AppContext.
 */
#include "package/app_context.hpp"

#include <iterator>
#include <stdexcept>

namespace mirval {
namespace {

template <class T>
T value_or_throw(Result<T> result) {
  if (!result) throw std::logic_error(result.error());
  return std::move(result).value();
}

}  // namespace

// Made by the build from icons/32x32.png.
extern const std::uint8_t kWindowIconPixels[kWindowIconSize * kWindowIconSize * 4];

std::vector<std::uint8_t> window_icon_rgba() { return {std::begin(kWindowIconPixels), std::end(kWindowIconPixels)}; }

AppContext generated_context(const GeneratedAssets& generated) {
  // EmbeddedAssets keeps only a pointer to generated, so generated must outlive the returned
  // context.
  return AppContext{value_or_throw(parse_packaged_config(generated.app_config_json)),
                    value_or_throw(parse_window_permissions(generated.capabilities_json)), EmbeddedAssets(generated),
                    window_icon_rgba()};
}

const PackagedConfig& packaged_config() {
  static const PackagedConfig config = value_or_throw(parse_packaged_config(generated_assets().app_config_json));
  return config;
}

}  // namespace mirval
