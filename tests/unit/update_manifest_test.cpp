/*
 * Checks what the updater makes of a release manifest when version 0.3.6 is running. Each result
 * is turned into one line of text, so a single table can cover an offered release, no update and a
 * failure. A manifest may give its download directly or in a map by platform, and both forms must
 * yield the same kind of release.
 */
#include "update/update_manifest.hpp"

#include "update/update_log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirval {
namespace {

// A failure is judged by the category the update log would give it, not by its exact kind. One
// from another category reads "other failure" and so cannot pass for "invalid".
std::string describe(const std::variant<NoUpdate, ManifestRelease, UpdaterFailure>& read) {
  if (std::holds_alternative<NoUpdate>(read)) return "no update";
  if (const auto* failure = std::get_if<UpdaterFailure>(&read))
    return classify_update_error(failure->kind) == UpdateErrorCategory::invalid_response ? "invalid" : "other failure";
  const auto& release = std::get<ManifestRelease>(read);
  return release.version + " " + release.target + " " + release.url + " " + release.signature;
}

TEST(UpdateManifest, ReadsEachShapeAndRefusesEveryOther) {
  struct Case {
    const char* manifest;
    const char* expected;
  };
  // The version is compared before an entry is looked for: 0.3.5 with empty platforms is no
  // update, while 0.4.0 without a Linux entry is invalid. A leading "v" is accepted and kept in
  // the result. A wrong type spoils the manifest even in notes, or in platforms beside a usable
  // direct download.
  const Case cases[] = {
      {R"({"version":"0.4.0","url":"https://h/i","signature":"c2ln"})", "0.4.0 linux-x86_64 https://h/i c2ln"},
      {R"({"version":"v0.4.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
           "platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"},
                        "linux-x86_64":{"url":"https://h/l","signature":"l"}}})",
       "v0.4.0 linux-x86_64 https://h/l l"},
      {R"({"version":"0.3.6","url":"https://h/i","signature":"s"})", "no update"},    // the running version
      {R"({"version":"0.3.6+9","url":"https://h/i","signature":"s"})", "no update"},  // build metadata: no newer
      {R"({"version":"0.3.5","platforms":{}})", "no update"},                         // older: no entry needed
      {R"({"version":"0.4.0-rc.1","url":"https://h/i","signature":"s"})", "0.4.0-rc.1 linux-x86_64 https://h/i s"},
      {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"w"}}})", "invalid"},
      {R"({"version":"0.4.0","url":"http://h/i","signature":"s"})", "invalid"},
      {R"({"version":"0.4.0","url":"https://h/i"})", "invalid"},
      {R"({"version":"0.4.0","url":"https://h/i","signature":7})", "invalid"},
      {R"({"version":"0.4","url":"https://h/i","signature":"s"})", "invalid"},
      {R"({"version":4,"url":"https://h/i","signature":"s"})", "invalid"},
      {R"({"version":"0.4.0","notes":[],"url":"https://h/i","signature":"s"})", "invalid"},
      {R"({"version":"0.4.0","platforms":[],"url":"https://h/i","signature":"s"})", "invalid"},
      {R"(["0.4.0"])", "invalid"},
      {"not json", "invalid"},
      {"", "invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_update_manifest(c.manifest, "0.3.6")), c.expected) << c.manifest;
}

TEST(UpdateManifest, DeepNestingIsNoManifest) {
  // 100,000 arrays inside one another. A reader that recurses per level could run out of stack and
  // crash, so this has to come back as an ordinary failure.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(describe(read_update_manifest(deep, "0.3.6")), "invalid");
}

}  // namespace
}  // namespace mirval
