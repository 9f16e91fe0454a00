/*
 * Installs the update that an earlier step left in the shared state. install_update passes its
 * gates in a fixed order: the window check, the update lock, storage and the updater's settings
 * come before the pending update is taken, so a refusal at any of them leaves the state as it was.
 * Once the update is taken the shell is marked busy, and both failure paths after that clear the
 * mark.
 */
#include "update/install_update.hpp"

#include "engine/output.hpp"
#include "update/installer_launch.hpp"
#include "update/pending_update.hpp"
#include "update/settings.hpp"
#include "update/signature.hpp"
#include "update/update_check.hpp"
#include "update/update_log.hpp"

namespace mirval {
namespace {

// Takes the pending update and marks the shell busy, when it is quiet enough to install.
std::shared_ptr<PendingUpdate> take_pending_update(SharedState& state) {
  return state.with([](EngineState& s) -> std::shared_ptr<PendingUpdate> {
    // The check and the mark happen within one access to the state. Moving the pointer out leaves
    // none behind, so a second call finds nothing to take.
    if (s.closing || !s.pending_update || s.in_flight != 0 || s.busy) return nullptr;
    s.busy = true;
    return std::move(s.pending_update);
  });
}

}  // namespace

Status install_update(const UpdateApp& app, const StateRef& state) {
  if (auto refused = refuse_in_second_window(*state, kOtherWindowUpdateText); !refused) return refused;
  // An error means the lock could not be tried; an empty value means another holder has it.
  auto lock = try_lock_update(app);
  if (!lock) return fail(lock.error());
  if (!lock.value()) return fail(std::string(kInstallLockHeldText));
  // From here on the update lock is held until this returns or unwinds.
  if (!app.storage) return fail(std::string(kStorageUnavailableText));
  auto feed = read_updater_config(app);
  if (!feed) return fail(feed.error());

  std::shared_ptr<PendingUpdate> pending = take_pending_update(*state);
  if (!pending) return fail(std::string(kInstallNotReadyText));

  const auto& release = pending->update.release;
  auto verified = verify_installer_file(pending->installer.get(), release.signature, feed.value().pubkey,
                                        release.version, feed.value().require_signed_version);
  if (!verified) {
    log_cache_error(app.storage, *state, verified.error());
    // The update that failed the check is not put back: it is let go on return, and installing is
    // refused until a new one is pending.
    state->with([](EngineState& s) { s.busy = false; });
    return fail(std::string(kInstallCheckFailedText));
  }
  write_update_log(app.storage, *state, {UpdateLogCode::signature_ok});
  write_update_log(app.storage, *state, {UpdateLogCode::install_started});

  auto installed =
      install_update_record(pending->update, pending->installer.get(), *installer_root(app), app.exit_program);
  if (!installed) {
    write_update_log(app.storage, *state,
                     {UpdateLogCode::install_failed, classify_update_error(installed.error().kind)});
    std::shared_ptr<PendingUpdate> replaced;  // released after the lock
    state->with([&](EngineState& s) {
      // The same update goes back for another attempt, in the place of whatever is pending by now.
      replaced = std::exchange(s.pending_update, std::move(pending));
      s.busy = false;
    });
    return fail(std::string(kInstallFailedText));
  }
  return success();
}

}  // namespace mirval
