#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "update/https_fetch.hpp"
#include "update/update_manifest.hpp"
#include "update/updater_failure.hpp"

namespace mirval {

// Checks an installer file (read through its descriptor from its start) against the update's
// signature text and version; the update flow gives the installer signature check with the
// configured key.
using InstallerVerifier = std::function<Status(int installer, std::string_view signature, std::string_view version)>;

// What the updater is built from: the packaged updater settings and, for tests, the CA file and
// time limit (the shipped program never reads those from the environment).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string running_version;
  std::string user_agent;
  std::chrono::milliseconds request_time_limit{300'000};
  std::optional<std::filesystem::path> ca_file;
  InstallerVerifier verify;
  std::function<void()> before_exit;  // runs right before the installer starts
};

// An update the endpoint offers, with what it takes to download and install it.
struct UpdateRecord {
  ManifestRelease release;
  std::chrono::milliseconds download_time_limit{300'000};
  std::shared_ptr<const UpdaterSettings> settings;  // carries the verifier and the before-exit hook
};

using CheckOutcome = std::variant<NoUpdate, UpdateRecord>;

class Updater {
 public:
  // Fails with NoEndpoint or InsecureEndpoint (nothing is ever sent then).
  static Result<Updater, UpdaterFailure> build(UpdaterSettings settings);

  // Asks each endpoint in turn (Accept: application/json); 204 is no update. An endpoint that
  // answers outside 2xx or fails is passed over for the next; the last one's failure is reported.
  Result<CheckOutcome, UpdaterFailure> check() const;

 private:
  explicit Updater(std::shared_ptr<const UpdaterSettings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const UpdaterSettings> settings_;
};

// Downloads the record's installer (Accept: application/octet-stream) into the file behind
// `destination`, each piece written as it arrives, calling on_chunk for each piece and on_end once
// the whole body is in; then verifies the file with the record's verifier (a failure is
// Signature). A body that passes its announced length or `limit` ends the download as
// InvalidResponse, one that cannot be written as Io. The number of bytes written.
Result<std::uint64_t, UpdaterFailure> download_update(const UpdateRecord& record, int destination, std::uint64_t limit,
                                                      const std::function<void(std::string_view)>& on_chunk,
                                                      const std::function<void()>& on_end);

// The largest manifest read; anything longer is no manifest of ours.
inline constexpr std::uint64_t kManifestLimit = 1 << 20;

}  // namespace mirval
