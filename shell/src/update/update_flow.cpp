#include "update/update_flow.hpp"

#include <new>

#include "base/files.hpp"
#include "base/json_text.hpp"
#include "engine/shutdown.hpp"
#include "update/installer_cache.hpp"
#include "update/partial_download.hpp"
#include "update/pending_update.hpp"
#include "update/settings.hpp"
#include "update/signature.hpp"
#include "update/update_log.hpp"
#include "update/updater.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// Everything one flow logs goes to the same folder and state. It keeps the line a failure of the
// step under way ends with: the download's once "download started" is written.
struct FlowLog {
  const fs::path& storage;
  SharedState& state;
  mutable UpdateLogCode failure_line = UpdateLogCode::check_failed;
  void operator()(UpdateLogCode code, UpdateErrorCategory category = UpdateErrorCategory::unknown_error,
                  std::string_view version = {}) const {
    write_update_log(storage, state, {code, category, version});
    if (code == UpdateLogCode::download_started) failure_line = UpdateLogCode::download_failed;
  }
};

void drop_pending_update(SharedState& state) {
  std::shared_ptr<PendingUpdate> dropped;  // released after the lock
  state.with([&](EngineState& s) { dropped = std::move(s.pending_update); });
}

// The facility's own verification of a download, with the configured key.
InstallerVerifier feed_verifier(const UpdateFeed& feed) {
  return [key = feed.pubkey, require = feed.require_signed_version](int installer, std::string_view signature,
                                                                    std::string_view version) -> Status {
    if (verify_installer_file(installer, signature, key, version, require)) return success();
    return fail("the installer's signature does not verify");
  };
}

UpdaterSettings updater_settings(const UpdateApp& app, std::function<void()> before_exit) {
  UpdaterSettings settings;
  if (app.feed) {
    settings.endpoints = app.feed->endpoints;
    settings.verify = feed_verifier(*app.feed);
  }
  settings.running_version = app.running_version;
  settings.user_agent = update_user_agent(app.running_version);
  settings.request_time_limit = kUpdateRequestLimit;
  settings.ca_file = app.ca_file;
  settings.before_exit = std::move(before_exit);
  return settings;
}

Result<CheckOutcome, UpdaterFailure> run_check(const UpdateApp& app, std::function<void()> hook) {
  auto updater = Updater::build(updater_settings(app, std::move(hook)));
  if (!updater) return updater.failure();
  return updater.value().check();
}

// Stores the downloaded installer: true when the cache holds it now, false when only the cache
// failed (the verified bytes still stand, open); an error text when storing found them at fault.
Result<bool> store_download(const FlowLog& log, const Artifact& wanted, const DownloadFile& download,
                            const UpdateFeed& feed) {
  auto stored = store_installer_in_cache(download, wanted, feed.pubkey, feed.require_signed_version);
  if (stored) return true;
  switch (stored.error().kind) {
    case CacheErrorKind::Io:
    case CacheErrorKind::InvalidMetadata:
      log(UpdateLogCode::cache_failed, stored.error().kind == CacheErrorKind::Io
                                           ? UpdateErrorCategory::local_storage_error
                                           : UpdateErrorCategory::invalid_response);
      add_warning(log.state, kCacheSaveWarning);
      return false;
    case CacheErrorKind::HashMismatch:
      log(UpdateLogCode::hash_failed);
      return fail(std::string(kDownloadFailedText));
    default:
      log(UpdateLogCode::signature_failed);
      return fail(std::string(kDownloadFailedText));
  }
}

// Downloads the record's installer into the cache folder, written to disk as it arrives, and
// stores it there; the verified file, open. What a failed download wrote is removed, and so is
// a verified download that the cache could not take.
Result<UniqueFd> download_installer(const FlowLog& log, const fs::path& cache, const UpdateRecord& record,
                                    const Artifact& wanted, const UpdateFeed& feed,
                                    const std::shared_ptr<UnfinishedDownloads>& unfinished) {
  log(UpdateLogCode::download_started);
  auto download = open_download_file(cache);
  if (!download) {
    log(UpdateLogCode::download_failed, UpdateErrorCategory::local_storage_error);
    return fail(std::string(kDownloadFailedText));
  }
  PartialDownload partial(download.value(), unfinished);
  auto downloaded = download_update(record, download.value().file.get(), kMaxInstallerBytes, {},
                                    [&] { log(UpdateLogCode::download_finished); });
  if (!downloaded) {
    const auto category = classify_update_error(downloaded.error().kind);
    if (category == UpdateErrorCategory::signature_check_error) log(UpdateLogCode::signature_failed);
    log(UpdateLogCode::download_failed, category);
    return fail(std::string(kDownloadFailedText));
  }
  log(UpdateLogCode::signature_ok);
  auto stored = store_download(log, wanted, download.value(), feed);
  if (!stored) return fail(stored.error());
  // Stored, it was renamed away and is the cache's. Not stored, its name goes with this scope: the
  // pending update keeps the bytes through the descriptor alone, and nothing is left on disk.
  if (stored.value()) partial.keep();
  return std::move(download.value().file);
}

// The installer of the record: the cached one when it still verifies, else a fresh download,
// stored in the cache. An error text when neither gives one.
Result<UniqueFd> obtain_installer(const FlowLog& log, const fs::path& cache, const UpdateRecord& record,
                                  const UpdateFeed& feed, const std::shared_ptr<UnfinishedDownloads>& unfinished) {
  const Artifact wanted{record.release.version, record.release.target, record.release.url, record.release.signature};
  auto cached = load_cached_installer(cache, wanted, feed.pubkey, feed.require_signed_version);
  if (!cached) {
    log_cache_error(log.storage, log.state, cached.error());
  } else if (cached.value()) {
    log(UpdateLogCode::hash_ok);
    log(UpdateLogCode::signature_ok);
    log(UpdateLogCode::cached_installer_reused);
    return std::move(*cached.value());
  }
  return download_installer(log, cache, record, wanted, feed, unfinished);
}

// From the endpoint's answer on: the installer obtained and published.
Result<UpdateCheckResult> check_and_obtain(const UpdateApp& app, const StateRef& state, const FlowLog& log,
                                           std::weak_ptr<SharedState> for_hook) {
  auto checked = run_check(app, updater_before_exit_hook(std::move(for_hook)));
  if (!checked) {
    log(UpdateLogCode::check_failed, classify_update_error(checked.error().kind));
    return fail(std::string(kCheckFailedText));
  }
  if (std::holds_alternative<NoUpdate>(checked.value())) {
    log(UpdateLogCode::no_update);
    drop_pending_update(*state);
    return UpdateCheckResult{"no_update", {}};
  }
  UpdateRecord record = std::get<UpdateRecord>(std::move(checked).value());
  record.download_time_limit = kUpdateRequestLimit;
  log(UpdateLogCode::update_available, UpdateErrorCategory::unknown_error, record.release.version);
  drop_pending_update(*state);

  auto feed = read_updater_config(app);
  if (!feed) {
    log(UpdateLogCode::check_failed, UpdateErrorCategory::configuration_error);
    return fail(feed.error());
  }
  auto installer =
      obtain_installer(log, *app.storage / "updater-cache", record, feed.value(), app.unfinished_downloads);
  if (!installer) return fail(installer.error());

  std::string version = record.release.version;
  auto pending = std::make_shared<PendingUpdate>(PendingUpdate{std::move(record), std::move(installer).value()});
  std::shared_ptr<PendingUpdate> replaced;
  const bool published = state->with([&](EngineState& s) {
    if (s.closing) return false;
    replaced = std::exchange(s.pending_update, std::move(pending));
    return true;
  });
  if (!published) return UpdateCheckResult{"busy", {}};
  return UpdateCheckResult{"ready", std::move(version)};
}

}  // namespace

std::string update_check_result_json(const UpdateCheckResult& result) {
  // Written as text, as json_string_text explains.
  std::string out = "{\"status\":" + json_string_text(result.status);
  if (result.version) out += ",\"version\":" + json_string_text(*result.version);
  return out + "}";
}

std::function<void()> updater_before_exit_hook(std::weak_ptr<SharedState> state) {
  return [state = std::move(state)] {
    if (auto held = state.lock()) spawn_shutdown_worker(held, kShutdownGrace, kTreeWait);
  };
}

Result<UpdateCheckResult> update_flow(const UpdateCheckRequest& request) {
  const UpdateApp& app = *request.app;
  SharedState& state = *request.state;
  if (!app.storage) return fail(std::string(kFlowStorageUnavailableText));
  if (state.with([](EngineState& s) { return s.closing; })) return UpdateCheckResult{"busy", {}};
  std::weak_ptr<SharedState> for_hook = request.state;
  const FlowLog log{*app.storage, state};

  // Memory running out part way still ends the check with its failure line. Before "check
  // started" is written there is no check in the log to end: it fails with nothing logged (the
  // writer allocates all it needs before it writes, so a line that threw was not written).
  bool started = false;
  try {
    if (request.automatic) {
      auto settings = load_update_settings(*app.storage);
      if (!settings) {
        log(UpdateLogCode::settings_failed, UpdateErrorCategory::local_storage_error);
        return fail(std::string(kAutomaticSettingsFailedText));
      }
      if (!settings.value().check_for_updates_automatically) return UpdateCheckResult{"disabled", {}};
    }
    log(UpdateLogCode::check_started);
    started = true;
    return check_and_obtain(app, request.state, log, std::move(for_hook));
  } catch (const std::bad_alloc&) {
    if (!started) return fail(std::string(kCheckFailedText));
    log(log.failure_line, UpdateErrorCategory::unknown_error);
    return fail(std::string(log.failure_line == UpdateLogCode::check_failed ? kCheckFailedText : kDownloadFailedText));
  }
}

}  // namespace mirval
