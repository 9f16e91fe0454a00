#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirval {

// One compiled-in asset: its table path ("/index.html") and its Brotli-compressed bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> compressed;
};

struct PageHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

// What the build generates (tools/embed_assets): the asset table, the script hashes, the
// release notes as plain text, and the two configuration files' texts.
struct GeneratedAssets {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_hashes;
  std::span<const PageHashes> page_hashes;
  std::string_view release_notes;
  std::string_view app_config_json;
  std::string_view capabilities_json;
};
const GeneratedAssets& generated_assets();

// The page and the release notes, read-only.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const GeneratedAssets& generated) : generated_(&generated) {}

  // The asset's bytes, decompressed anew on every call; empty when the table has no such path.
  std::optional<std::string> get(std::string_view path) const;
  std::span<const AssetEntry> list() const { return generated_->entries; }
  // The page's own script hashes followed by those for every page; empty for any other path.
  std::vector<std::string> hashes(std::string_view path) const;

 private:
  const GeneratedAssets* generated_;
};

// Brotli (RFC 7932); empty when the data is not a complete stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> compressed);

// The release notes exactly as compiled in; release_info returns them.
std::string_view release_notes_text();

}  // namespace mirval
