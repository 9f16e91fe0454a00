/*
 * Connects the page's being and folder commands to the dialogs and the backup and restore flows.
 * Two small builders turn the command context into a DialogHost or a BeingWork, and the handlers
 * pass these on. A restore takes two calls: choose_being_backup returns a path to the page, and
 * restore_being later receives one as its argument.
 */
#include <array>

#include "being/being_flow.hpp"
#include "being/dialog_commands.hpp"
#include "commands/command_table.hpp"

namespace mirval {
namespace {

DialogHost dialog_host(const CommandContext& c) {
  // The lookup function is copied into the closure, so the host does not depend on `c` for it; the
  // time is fixed here, before any dialog opens.
  return {c.state, c.dialogs, [find = c.find_known_folder] { return find(KnownFolder::Documents); }, c.now()};
}

// The empty braces keep the default limits, and stop_tree, left out, keeps its default too.
BeingWork being_work(const CommandContext& c) { return {c.paths, c.state, c.app_version, {}}; }

// A chosen path as a JSON string, nothing chosen as null.
Answer choice_answer(const DialogChoice& choice) {
  if (!choice) return fail(choice.error());
  return to_answer(Result<nlohmann::json>(choice.value() ? nlohmann::json(*choice.value()) : nlohmann::json()));
}

Answer run_documents_in_onedrive(const CommandContext& c, CommandArgs&) {
  // These words are already valid JSON, so they need no conversion.
  return std::string(documents_in_onedrive(c.find_known_folder(KnownFolder::Documents)) ? "true" : "false");
}

Answer run_choose_export_folder(const CommandContext& c, CommandArgs&) {
  return choice_answer(choose_export_folder(dialog_host(c)));
}

Answer run_choose_being_backup(const CommandContext& c, CommandArgs&) {
  return choice_answer(pick_backup_file(dialog_host(c), BeingDialogMode::Restore));
}

Answer run_backup_being(const CommandContext& c, CommandArgs&) {
  return to_answer(backup_being(being_work(c), dialog_host(c)));
}

Answer run_restore_being(const CommandContext& c, CommandArgs& args) {
  const std::string path = args.string("path");
  if (args.failed()) return argument_error(args);
  return to_answer(restore_being(being_work(c), path));
}

constexpr std::array<Command, 5> kRows{{
    {"documents_in_onedrive", Runs::inline_on_main, run_documents_in_onedrive},
    {"choose_export_folder", Runs::task, run_choose_export_folder},
    {"choose_being_backup", Runs::task, run_choose_being_backup},
    {"backup_being", Runs::task, run_backup_being},
    {"restore_being", Runs::task, run_restore_being},
}};

}  // namespace

std::span<const Command> being_commands() { return kRows; }

}  // namespace mirval
