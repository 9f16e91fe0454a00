#include <array>

#include "commands/command_table.hpp"

namespace mirval {
namespace {

// Arguments are read here already, so a call without them is refused as it will be for good.
Answer run_set_update_settings(const CommandContext& c, CommandArgs& args) {
  args.boolean("checkForUpdatesAutomatically");
  if (args.failed()) return argument_error(args);
  return not_yet(c, args);
}

constexpr std::array<Command, 8> kRows{{
    {"check_for_updates", Runs::task, not_yet},
    {"install_update", Runs::task, not_yet},
    {"update_status", Runs::inline_on_main, not_yet},
    {"update_settings", Runs::inline_on_main, not_yet},
    {"set_update_settings", Runs::inline_on_main, run_set_update_settings},
    {"postpone_update", Runs::inline_on_main, not_yet},
    {"release_info", Runs::inline_on_main, not_yet},
    {"release_seen", Runs::inline_on_main, not_yet},
}};

}  // namespace

std::span<const Command> update_commands() { return kRows; }

}  // namespace mirval
