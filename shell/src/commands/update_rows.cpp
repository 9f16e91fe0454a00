/*
 * Connects the page's update and release commands to the update code. The check and the
 * installation each build a fresh UpdateApp from the context and run as tasks; the other handlers
 * work on settings, release data or the shared state and answer inline on the main thread. The
 * table at the end decides which way a command runs.
 */
#include <array>

#include "commands/command_table.hpp"
#include "package/embedded_assets.hpp"
#include "update/install_update.hpp"
#include "update/release_notes.hpp"
#include "update/settings.hpp"
#include "update/update_check.hpp"
#include "update/update_status.hpp"

namespace mirval {
namespace {

// The order of the steps counts: adjust_updates may change anything while the app is still
// mutable, then the process's download list, if there is one, replaces whatever list the app
// holds. After that the app is shared as const.
std::shared_ptr<const UpdateApp> update_app(const CommandContext& c) {
  UpdateApp app = packaged_update_app(c.update_storage, c.paths, c.app_version);
  if (c.adjust_updates) c.adjust_updates(app);
  if (c.unfinished_downloads) app.unfinished_downloads = c.unfinished_downloads;
  return std::make_shared<const UpdateApp>(std::move(app));
}

Answer run_check_for_updates(const CommandContext& c, CommandArgs&) {
  auto checked = check_for_updates(update_app(c), c.state);
  if (!checked) return fail(checked.error());
  return update_check_result_json(checked.value());
}

Answer run_install_update(const CommandContext& c, CommandArgs&) {
  // The temporary pointer keeps the app alive until install_update has returned; the check is
  // handed the shared pointer itself instead.
  return to_answer(install_update(*update_app(c), c.state));
}

Answer run_update_status(const CommandContext& c, CommandArgs&) { return update_status(*c.state); }

Answer run_update_settings(const CommandContext& c, CommandArgs&) {
  return update_settings(c.update_storage, *c.state);
}

Answer run_set_update_settings(const CommandContext& c, CommandArgs& args) {
  const bool enabled = args.boolean("checkForUpdatesAutomatically");
  // Tested before the setting is touched, so a bad argument cannot overwrite the stored choice.
  if (args.failed()) return argument_error(args);
  return set_update_settings(c.update_storage, *c.state, enabled);
}

Answer run_postpone_update(const CommandContext& c, CommandArgs&) {
  postpone_update(c.update_storage, *c.state);
  // Answers are JSON texts, so a command without a result answers with the literal null.
  return std::string("null");
}

Answer run_release_info(const CommandContext& c, CommandArgs&) {
  return release_info(c.paths.roaming_dir, c.app_version, release_notes_text(), *c.state);
}

Answer run_release_seen(const CommandContext& c, CommandArgs&) {
  return to_answer(release_seen(c.paths.roaming_dir, c.app_version));
}

// An inline row holds up the main thread until its handler returns, so work that may take long
// belongs in a task row.
constexpr std::array<Command, 8> kRows{{
    {"check_for_updates", Runs::task, run_check_for_updates},
    {"install_update", Runs::task, run_install_update},
    {"update_status", Runs::inline_on_main, run_update_status},
    {"update_settings", Runs::inline_on_main, run_update_settings},
    {"set_update_settings", Runs::inline_on_main, run_set_update_settings},
    {"postpone_update", Runs::inline_on_main, run_postpone_update},
    {"release_info", Runs::inline_on_main, run_release_info},
    {"release_seen", Runs::inline_on_main, run_release_seen},
}};

}  // namespace

std::span<const Command> update_commands() { return kRows; }

}  // namespace mirval
