#include <array>

#include "commands/command_table.hpp"

namespace mirval {
namespace {

// Arguments are read here already, so a call without them is refused as it will be for good.
Answer run_restore_being(const CommandContext& c, CommandArgs& args) {
  args.string("path");
  if (args.failed()) return argument_error(args);
  return not_yet(c, args);
}

constexpr std::array<Command, 5> kRows{{
    {"documents_in_onedrive", Runs::inline_on_main, not_yet},
    {"choose_export_folder", Runs::task, not_yet},
    {"choose_being_backup", Runs::task, not_yet},
    {"backup_being", Runs::task, not_yet},
    {"restore_being", Runs::task, run_restore_being},
}};

}  // namespace

std::span<const Command> being_commands() { return kRows; }

}  // namespace mirval
