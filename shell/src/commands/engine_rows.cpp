#include <array>

#include "commands/command_table.hpp"
#include "engine/commands.hpp"

namespace mirval {
namespace {

Answer run_engine_status(const CommandContext& c, CommandArgs&) { return to_answer(engine_status(*c.state)); }

Answer run_engine_call(const CommandContext& c, CommandArgs& args) {
  const auto route = args.string("route");
  const auto body = args.any("body");
  if (args.failed()) return argument_error(args);
  return to_answer(engine_call(c.state, route, body));
}

Answer run_engine_converse(const CommandContext& c, CommandArgs& args) {
  ConverseTurn turn;
  turn.conversation = args.string("conversation");
  turn.text = args.string("text");
  turn.continue_from = args.optional_i64("continueFrom");
  if (args.failed()) return argument_error(args);
  auto count = engine_converse(c.state, *c.bridge, turn);
  if (!count) return fail(count.error());
  return std::to_string(count.value());
}

constexpr std::array<Command, 3> kRows{{
    {"engine_status", Runs::task, run_engine_status},
    {"engine_call", Runs::task, run_engine_call},
    {"engine_converse", Runs::task, run_engine_converse},
}};

}  // namespace

std::span<const Command> engine_commands() { return kRows; }

}  // namespace mirval
