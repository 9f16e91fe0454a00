#include "commands/dispatcher.hpp"

#include <array>

#include "commands/app_commands.hpp"
#include "commands/command_args.hpp"
#include "base/json_text.hpp"
#include "core/tasks.hpp"
#include "engine/commands.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// A command's answer: the JSON text of its value, or its error text.
using Answer = Result<std::string>;
using Handler = Answer (*)(const CommandContext&, CommandArgs&);

enum class Runs { inline_on_main, task };

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
};

constexpr std::string_view kNotYetText = "This feature is not available yet.";

template <class T>
Answer to_answer(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_same_v<T, Unit>) {
    return std::string("null");
  } else {
    return compact_json(std::move(result).value());
  }
}

Answer argument_error(const CommandArgs& args) { return fail(args.error()); }

Answer not_yet(const CommandContext&, CommandArgs&) { return fail(std::string(kNotYetText)); }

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

Answer run_report_answer(const CommandContext& c, CommandArgs& args) {
  const auto brain = args.string("brain");
  const auto answer = args.string("answer");
  if (args.failed()) return argument_error(args);
  return to_answer(report_answer(c.open_link, c.support_address, c.app_version, brain, answer));
}

Answer run_app_info(const CommandContext& c, CommandArgs&) { return to_answer(app_info(*c.state, c.executable)); }

Answer run_licence_text(const CommandContext& c, CommandArgs&) {
  auto text = licence_text(c.paths);
  if (!text) return fail(text.error());
  return compact_json(json(std::move(text).value()));
}

// Arguments are read here already, so a call without them is refused as it will be for good.
Answer run_set_update_settings(const CommandContext& c, CommandArgs& args) {
  args.boolean("checkForUpdatesAutomatically");
  if (args.failed()) return argument_error(args);
  return not_yet(c, args);
}

Answer run_restore_being(const CommandContext& c, CommandArgs& args) {
  args.string("path");
  if (args.failed()) return argument_error(args);
  return not_yet(c, args);
}

// The whole command set, fixed at build time: 12 tasks, 8 inline.
constexpr std::array<Command, 20> kCommands{{
    {"engine_status", Runs::task, run_engine_status},
    {"engine_call", Runs::task, run_engine_call},
    {"engine_converse", Runs::task, run_engine_converse},
    {"report_answer", Runs::task, run_report_answer},
    {"app_info", Runs::task, run_app_info},
    {"licence_text", Runs::inline_on_main, run_licence_text},
    {"check_for_updates", Runs::task, not_yet},
    {"install_update", Runs::task, not_yet},
    {"update_status", Runs::inline_on_main, not_yet},
    {"update_settings", Runs::inline_on_main, not_yet},
    {"set_update_settings", Runs::inline_on_main, run_set_update_settings},
    {"postpone_update", Runs::inline_on_main, not_yet},
    {"release_info", Runs::inline_on_main, not_yet},
    {"release_seen", Runs::inline_on_main, not_yet},
    {"documents_in_onedrive", Runs::inline_on_main, not_yet},
    {"choose_export_folder", Runs::task, not_yet},
    {"export_diagnostics", Runs::task, not_yet},
    {"choose_being_backup", Runs::task, not_yet},
    {"backup_being", Runs::task, not_yet},
    {"restore_being", Runs::task, run_restore_being},
}};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (command.name == name) return &command;
  return nullptr;
}

void run_command(const Command& command, const CommandContext& context, const json& args, CallId call) {
  CommandArgs reader(command.name, args);
  auto answer = command.handler(context, reader);
  if (answer)
    context.bridge->resolve(call, std::move(answer).value());
  else
    context.bridge->reject(call, answer.error());
}

}  // namespace

void dispatch_command(const CommandContext& context, std::string_view name, const json& args, CallId call) {
  const Command* command = find_command(name);
  if (!command) {
    context.bridge->reject(call, "Command `" + std::string(name) + "` was not found.");
    return;
  }
  if (command->runs == Runs::inline_on_main) {
    run_command(*command, context, args, call);
    return;
  }
  spawn_task([context, command, args, call] { run_command(*command, context, args, call); });
}

}  // namespace mirval
