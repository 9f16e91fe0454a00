#include "package/app_context.hpp"

#include <stdexcept>

namespace mirval {
namespace {

template <class T>
T value_or_throw(Result<T> result) {
  if (!result) throw std::logic_error(result.error());
  return std::move(result).value();
}

}  // namespace

std::vector<std::uint8_t> window_icon_rgba() {
  // The page's panel colour, #17191e.
  constexpr std::uint8_t kPixel[4] = {23, 25, 30, 255};
  std::vector<std::uint8_t> pixels;
  pixels.reserve(kWindowIconSize * kWindowIconSize * 4);
  for (int i = 0; i < kWindowIconSize * kWindowIconSize; ++i) pixels.insert(pixels.end(), kPixel, kPixel + 4);
  return pixels;
}

AppContext generated_context(const GeneratedAssets& generated) {
  return AppContext{value_or_throw(parse_packaged_config(generated.app_config_json)),
                    value_or_throw(parse_window_permissions(generated.capabilities_json)), EmbeddedAssets(generated),
                    window_icon_rgba()};
}

const PackagedConfig& packaged_config() {
  static const PackagedConfig config = value_or_throw(parse_packaged_config(generated_assets().app_config_json));
  return config;
}

}  // namespace mirval
