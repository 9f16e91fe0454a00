#pragma once

#include <cstdint>
#include <vector>

#include "package/embedded_assets.hpp"
#include "package/packaged_config.hpp"
#include "package/permissions.hpp"

namespace mirval {

// The default window icon: the mark's 32 by 32 image as RGBA pixels, rows from the top.
inline constexpr int kWindowIconSize = 32;
std::vector<std::uint8_t> window_icon_rgba();

// Everything the program knows about itself, built once at start and read-only afterwards.
struct AppContext {
  PackagedConfig config;
  WindowPermissions permissions;
  EmbeddedAssets assets;
  std::vector<std::uint8_t> window_icon;
};

// Builds the context from the compiled-in tables. The texts were checked when the program was
// built, so a failure here is a programming error and throws.
AppContext generated_context(const GeneratedAssets& generated = generated_assets());

// The compiled-in configuration, parsed once on first use.
const PackagedConfig& packaged_config();

}  // namespace mirval
