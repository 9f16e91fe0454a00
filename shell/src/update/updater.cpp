/*
 * Finds a release at the configured endpoints and streams its installer into an open descriptor.
 * `build` admits only a non-empty list of https endpoints and puts the settings in a shared const
 * object. `check` passes that object on in the record it returns, so `download_update` needs the
 * record alone, even once the Updater is gone.
 */
#include "update/updater.hpp"

#include "base/files.hpp"

namespace mirval {

Result<Updater, UpdaterFailure> Updater::build(UpdaterSettings settings) {
  if (settings.endpoints.empty())
    return Failure<UpdaterFailure>{{UpdaterFailureKind::no_endpoint, "no update endpoint is configured"}};
  for (const auto& endpoint : settings.endpoints)
    if (!is_https_url(endpoint))
      return Failure<UpdaterFailure>{{UpdaterFailureKind::insecure_endpoint, "not an https endpoint: " + endpoint}};
  return Updater(std::make_shared<const UpdaterSettings>(std::move(settings)));
}

Result<CheckOutcome, UpdaterFailure> Updater::check() const {
  const HttpsClientOptions client{settings_->user_agent, settings_->request_time_limit, settings_->ca_file};
  std::optional<UpdaterFailure> last;
  // Only a failed fetch moves on to the next endpoint; an unreadable manifest ends the check at
  // once, as does an answer of no update.
  for (const auto& endpoint : settings_->endpoints) {
    auto reply = https_get(client, {endpoint, "application/json", kManifestLimit, {}});
    if (!reply) {
      last = reply.error();
      continue;
    }
    if (reply.value().status == 204) return CheckOutcome{NoUpdate{}};
    auto read = read_update_manifest(reply.value().body, settings_->running_version);
    if (auto* failure = std::get_if<UpdaterFailure>(&read)) return Failure<UpdaterFailure>{std::move(*failure)};
    if (std::holds_alternative<NoUpdate>(read)) return CheckOutcome{NoUpdate{}};
    return CheckOutcome{
        UpdateRecord{std::get<ManifestRelease>(std::move(read)), settings_->request_time_limit, settings_}};
  }
  // `last` is set here: `build` refuses an empty list, and the loop runs out only when each fetch
  // has failed.
  return Failure<UpdaterFailure>{std::move(*last)};
}

Result<std::uint64_t, UpdaterFailure> download_update(const UpdateRecord& record, int destination, std::uint64_t limit,
                                                      const std::function<void(std::string_view)>& on_chunk,
                                                      const std::function<void()>& on_end) {
  const auto& settings = *record.settings;
  const HttpsClientOptions client{settings.user_agent, record.download_time_limit, settings.ca_file};
  std::uint64_t received = 0;
  std::optional<UpdaterFailure> stopped;  // why the body was refused part way
  HttpsGet request{
      record.release.url, "application/octet-stream", 0,
      [&](std::string_view chunk, std::optional<std::uint64_t> length) {
        received += chunk.size();
        // Counted before writing, so an excess chunk never reaches the file: with a limit of 100
        // and 90 received, 20 more make 110 and are refused.
        if (received > limit || (length && received > *length)) {
          stopped = {UpdaterFailureKind::oversized_download, "the installer is longer than announced or allowed"};
          return false;
        }
        if (auto written = write_all(destination, chunk); !written) {
          stopped = {UpdaterFailureKind::io, "cannot write the installer: " + written.error().message};
          return false;
        }
        if (on_chunk) on_chunk(chunk);
        return true;
      }};
  auto reply = https_get(client, request);
  // Looked at before the reply, so a refusal from the callback is reported with its own reason.
  if (stopped) return Failure<UpdaterFailure>{std::move(*stopped)};
  if (!reply) return reply.failure();
  if (on_end) on_end();
  // A missing verifier counts as a failure. The bytes stay in the file either way, so only a
  // returned count means the installer passed.
  if (!settings.verify) return Failure<UpdaterFailure>{{UpdaterFailureKind::signature_invalid, "no verifier"}};
  if (auto verified = settings.verify(destination, record.release.signature, record.release.version); !verified)
    return Failure<UpdaterFailure>{{UpdaterFailureKind::signature_invalid, verified.error()}};
  return received;
}

}  // namespace mirval
