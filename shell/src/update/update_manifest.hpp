#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "update/updater_failure.hpp"

namespace mirval {

// What the update endpoint announces for this system.
struct ManifestRelease {
  std::string version;    // as the manifest gives it
  std::string target;     // the platform entry it came from ("linux-x86_64"), or that name for a top-level one
  std::string url;        // https address of the installer
  std::string signature;  // Base64 of a minisign signature file
  std::string notes;
  std::string pub_date;
};

struct NoUpdate {};

// The platform key this build looks for under "platforms".
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

// Reads a manifest: a JSON object with "version", optional "notes" and "pub_date", and either
// "platforms" (keyed by target, each with "url" and "signature") or those two at the top level.
// An update exists only when its version is above the running one by SemVer precedence. Anything
// else (not JSON, the wrong shape, a version that does not parse, no entry for this platform, an
// address that is not https) fails with a kind whose category is "invalid response".
std::variant<NoUpdate, ManifestRelease, UpdaterFailure> read_update_manifest(std::string_view body,
                                                                             std::string_view running_version,
                                                                             std::string_view target = kUpdateTarget);

}  // namespace mirval
