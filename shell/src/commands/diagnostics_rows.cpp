#include <array>

#include "commands/command_table.hpp"
#include "diagnostics/export_command.hpp"

namespace mirval {
namespace {

Answer run_export_diagnostics(const CommandContext& c, CommandArgs&) {
  // The dialog is modal to the calling window: without one there is nothing to open it on.
  const std::shared_ptr<FileDialogs> dialogs = c.window ? c.dialogs : nullptr;
  auto saved = export_diagnostics(c.state, dialogs, c.now(), [&] { return c.find_known_folder(KnownFolder::Desktop); });
  if (!saved) return fail(saved.error());
  return std::string(saved.value() ? "true" : "false");
}

constexpr std::array<Command, 1> kRows{{
    {"export_diagnostics", Runs::task, run_export_diagnostics},
}};

}  // namespace

std::span<const Command> diagnostics_commands() { return kRows; }

}  // namespace mirval
