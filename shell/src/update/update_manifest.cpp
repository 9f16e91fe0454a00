/*
 * Reads the manifest in stages and returns at the first that fails: its shape, its texts, both
 * versions, then the entry with address and signature. The versions are compared before the entry
 * is looked up, so a release that is not newer gives NoUpdate even when it has no entry for this
 * platform. The signature is only carried along as text here.
 */
#include "update/update_manifest.hpp"

#include "base/json_text.hpp"
#include "base/semver.hpp"
#include "update/https_fetch.hpp"

namespace mirval {
namespace {

using nlohmann::json;

UpdaterFailure invalid(std::string message, UpdaterFailureKind kind = UpdaterFailureKind::invalid_manifest) {
  return {kind, std::move(message)};
}

// A member that must be a string when present; "" when absent.
bool read_text(const json& object, const char* key, bool required, std::string& out) {
  // An absent optional member leaves out as it was. A JSON null counts as present and not a
  // string, so "notes": null fails the manifest.
  const auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::variant<NoUpdate, ManifestRelease, UpdaterFailure> read_update_manifest(std::string_view body,
                                                                             std::string_view running_version,
                                                                             std::string_view target) {
  auto manifest = parse_json_text(body);
  // Declared after manifest and so destroyed before it, on each return path.
  const DismantledAtExit freed(manifest);
  if (!manifest || !manifest->is_object()) return invalid("the manifest is not a JSON object");
  ManifestRelease release;
  if (!read_text(*manifest, "version", true, release.version) || !read_text(*manifest, "notes", false, release.notes) ||
      !read_text(*manifest, "pub_date", false, release.pub_date))
    return invalid("the manifest's version, notes or date is missing or not text");
  const auto offered = parse_semver_lenient_v(release.version);
  if (!offered) return invalid("the manifest's version is no version", UpdaterFailureKind::invalid_version);
  const auto running = parse_semver_lenient_v(running_version);
  if (!running) return invalid("the running version is no version", UpdaterFailureKind::invalid_version);

  // Equal precedence is no update either. With 1.4.0 running, 1.4.0-rc.1 ranks below it and
  // 1.4.0+b2 ties, while 1.10.0 is above 1.9.0 because the parts compare as numbers.
  if (semver_precedence(*offered, *running) <= 0) return NoUpdate{};

  // Points into manifest, at the top level unless "platforms" exists. Once it does, a url or
  // signature at the top level is not used as a fallback.
  const json* entry = &*manifest;
  if (const auto platforms = manifest->find("platforms"); platforms != manifest->end()) {
    if (!platforms->is_object()) return invalid("\"platforms\" is not an object");
    const auto it = platforms->find(std::string(target));
    if (it == platforms->end() || !it->is_object())
      return invalid("no entry for this platform", UpdaterFailureKind::no_platform_entry);
    entry = &*it;
  }
  if (!read_text(*entry, "url", true, release.url) || !read_text(*entry, "signature", true, release.signature))
    return invalid("the entry has no url or signature");
  if (!is_https_url(release.url)) return invalid("the installer address is not https");
  release.target = std::string(target);
  return release;
}

}  // namespace mirval
