// The update manifest from the endpoint: whatever it holds, an offered update is above the running
// version, for this platform, with an https address; anything else is no update or a failure with
// a reason.
#include <cctype>

#include "base/semver.hpp"
#include "fuzz_support.hpp"
#include "update/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirval;
  const auto body = fuzz::as_text(data, size);
  constexpr std::string_view kRunning = MIRVAL_VERSION;
  const auto answer = read_update_manifest(body, kRunning);
  if (const auto* failure = std::get_if<UpdaterFailure>(&answer)) {
    fuzz::check(!failure->message.empty(), "a failure says why", body);
    return 0;
  }
  if (std::holds_alternative<NoUpdate>(answer)) return 0;
  const auto& release = std::get<ManifestRelease>(answer);
  const auto offered = parse_semver_lenient_v(release.version);
  fuzz::check(offered && semver_precedence(*offered, *parse_semver(kRunning)) > 0,
              "an offered update is above the running version", body);
  fuzz::check(release.target == kUpdateTarget, "an offered update is for this platform", body);
  std::string scheme = release.url.substr(0, 8);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fuzz::check(scheme == "https://" && release.url.size() > 8, "an offered installer comes over https", release.url);
  return 0;
}
