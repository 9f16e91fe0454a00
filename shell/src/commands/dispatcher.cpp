#include "commands/dispatcher.hpp"

#include <system_error>

#include "commands/command_table.hpp"
#include "core/tasks.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

using nlohmann::json;

const Command* find_command(std::string_view name) {
  for (const auto rows :
       {engine_commands(), app_commands(), being_commands(), diagnostics_commands(), update_commands()})
    for (const auto& command : rows)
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

// Starts the command's work and leaves the answer to it.
void start_command(const Command& command, const CommandContext& context, const json& args, CallId call) {
  CommandArgs reader(command.name, args);
  command.starter(context, reader, std::make_shared<CallReply>(context.bridge, call));
}

}  // namespace

CallReply::~CallReply() {
  if (!answered_) bridge_->reject(call_, std::string(kInternalErrorText));
}

void CallReply::answer(Answer answer) {
  answered_ = true;
  if (answer)
    bridge_->resolve(call_, std::move(answer).value());
  else
    bridge_->reject(call_, answer.error());
}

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
  if (command->runs == Runs::started_on_main) {
    // Its reply answers for it, a panic included.
    run_catching_panics([&] { start_command(*command, context, args, call); });
    return;
  }
  // A task's panic ends at its own boundary; the call still gets its answer, as an inline
  // command's does from the bridge (only a call's first answer reaches the page).
  try {
    spawn_task([context, command, args, call] {
      if (!run_catching_panics([&] { run_command(*command, context, args, call); }))
        context.bridge->reject(call, std::string(kInternalErrorText));
    });
  } catch (const std::system_error& e) {
    // No worker and no thread to start one: this call alone fails, the program goes on.
    if (context.state) write_thread_unavailable_log(*context.state, command->name, e);
    context.bridge->reject(call, std::string(kNoThreadText));
  }
}

}  // namespace mirval
