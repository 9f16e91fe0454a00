#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "update/cache_error.hpp"

namespace mirval {

// Which update an installer belongs to.
struct Artifact {
  std::string version;
  std::string target;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
  bool operator==(const Artifact&) const = default;
};

// What "installer.json" records about "installer.bin".
struct Metadata {
  Artifact artifact;
  std::string sha256;  // lower-case hexadecimal
  bool operator==(const Metadata&) const = default;
};

// The cache folder's files; "installer.json" marks a filled cache and is the last one placed.
inline constexpr std::string_view kInstallerFile = "installer.bin";
inline constexpr std::string_view kMetadataFile = "installer.json";
inline constexpr std::string_view kInstallerPartFile = "installer.part";
inline constexpr std::string_view kMetadataPartFile = "installer.json.part";
// Every operation works inside the cache folder alone, through its descriptor: a link at the
// folder's path, or a folder that is not ours or that others could write, is an Io error and
// nothing is touched, there or where it leads.

// The record as "installer.json" holds it: compact, members in field order; none when a text is
// not UTF-8.
std::optional<std::string> encode_metadata(const Metadata& metadata);
// A record from "installer.json": objects with their members in any order (others skipped, each
// own one exactly once) or arrays of the field values in order.
std::optional<Metadata> decode_metadata(std::string_view text);

// Removes the four files, "installer.json" first; a missing file or folder is fine.
CacheResult<Unit> clear_installer_cache(const std::filesystem::path& folder);

// The record of the cached installer; none without "installer.json".
CacheResult<std::optional<Metadata>> read_installer_metadata(const std::filesystem::path& folder);

// At start-up: empties the cache unless it holds a version that orders after the running one
// (both read with leading "v"s allowed, as the check reads them). True when a cached installer was
// removed.
CacheResult<bool> prune_installer_cache(const std::filesystem::path& folder, std::string_view running_version);

// The largest installer the cache holds.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{4} * 1024 * 1024 * 1024;

// The cached installer of the wanted update, checked against its hash and the wanted signature,
// open for reading: the descriptor keeps naming those bytes whatever later happens at the path.
// None (and an emptied cache) when the cache holds no such installer.
CacheResult<std::optional<UniqueFd>> load_cached_installer(const std::filesystem::path& folder, const Artifact& wanted,
                                                           std::string_view public_key, bool require_signed_version);

// The file a download is written into, "installer.part", and the cache folder it lies in, both
// open: everything later done to the download goes through the folder's descriptor.
struct DownloadFile {
  UniqueFd folder;
  UniqueFd file;
};

// The download file, open for reading and writing: made anew (0600, exclusively, after a
// leftover of that name is removed), the folder (0700) with it when missing.
CacheResult<DownloadFile> open_download_file(const std::filesystem::path& folder);

// Removes "installer.part" from the download's folder; allocates nothing.
void remove_download_file(const DownloadFile& download) noexcept;

// Verifies the downloaded installer (written through the download's file) and makes it the
// cached one in place of what the cache held. A failure before the download is verified and its
// record made leaves what was cached as it was; a later one may leave the cache without a record,
// but never with a half-written "installer.json.part". After any failure the download stays
// "installer.part", for its caller to remove, unless only the record's own rename failed: it is
// then "installer.bin" without a record, which the next load or prune clears.
CacheResult<Unit> store_installer_in_cache(const DownloadFile& download, const Artifact& artifact,
                                           std::string_view public_key, bool require_signed_version);

}  // namespace mirval
