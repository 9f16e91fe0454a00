#include <array>

#include "commands/command_table.hpp"

namespace mirval {
namespace {

constexpr std::array<Command, 1> kRows{{
    {"export_diagnostics", Runs::task, not_yet},
}};

}  // namespace

std::span<const Command> diagnostics_commands() { return kRows; }

}  // namespace mirval
