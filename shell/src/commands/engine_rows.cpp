/*
 * Starts the page's engine requests on the main thread and leaves their answers to callbacks. Each
 * starter reads the arguments its command takes, answers at once if one is bad, and otherwise
 * passes the engine code a callback that holds the call's reply and answers when the outcome
 * arrives.
 */
#include <array>

#include "commands/command_table.hpp"
#include "engine/commands.hpp"

namespace mirval {
namespace {

// The engine's outcome as the call's answer, whenever it comes.
template <class T>
EngineDone<T> answer_with(const ReplyRef& reply) {
  // The captured reply keeps the call open: if the last reference goes without an answer,
  // CallReply's destructor rejects the call.
  return [reply](Result<T> outcome) { reply->answer(to_answer(std::move(outcome))); };
}

void start_status(const CommandContext& c, CommandArgs&, const ReplyRef& reply) {
  start_engine_status(c.state, answer_with<nlohmann::ordered_json>(reply));
}

void start_call(const CommandContext& c, CommandArgs& args, const ReplyRef& reply) {
  const auto route = args.string("route");
  const auto body = args.any("body");
  if (args.failed()) return reply->answer(argument_error(args));
  start_engine_call(c.state, route, body, answer_with<nlohmann::json>(reply));
}

void start_converse(const CommandContext& c, CommandArgs& args, const ReplyRef& reply) {
  ConverseTurn turn;
  turn.conversation = args.string("conversation");
  turn.text = args.string("text");
  turn.continue_from = args.optional_i64("continueFrom");
  if (args.failed()) return reply->answer(argument_error(args));
  start_engine_converse(c.state, c.bridge, turn, [reply](Result<std::uint64_t> count) {
    // The count travels as bare decimal digits, which are already valid JSON: 3 becomes the text
    // 3.
    reply->answer(count ? Answer(std::to_string(count.value())) : Answer(fail(count.error())));
  });
}

constexpr std::array<Command, 3> kRows{{
    {"engine_status", Runs::started_on_main, nullptr, start_status},
    {"engine_call", Runs::started_on_main, nullptr, start_call},
    {"engine_converse", Runs::started_on_main, nullptr, start_converse},
}};

}  // namespace

std::span<const Command> engine_commands() { return kRows; }

}  // namespace mirval
