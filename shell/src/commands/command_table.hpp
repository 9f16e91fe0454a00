#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_text.hpp"
#include "base/result.hpp"
#include "commands/command_args.hpp"
#include "commands/dispatcher.hpp"

namespace mirval {

// A command's answer: the JSON text of its value, or its error text.
using Answer = Result<std::string>;
using Handler = Answer (*)(const CommandContext&, CommandArgs&);

// The answer to a call whose work goes on after its start (an engine request on its driver): given
// once, from wherever the work ends. Dropped unanswered (the work panicked), the call is rejected
// with kInternalErrorText, so the page is never left waiting.
class CallReply {
 public:
  CallReply(std::shared_ptr<PageBridge> bridge, CallId call) : bridge_(std::move(bridge)), call_(call) {}
  CallReply(const CallReply&) = delete;
  CallReply& operator=(const CallReply&) = delete;
  ~CallReply();
  void answer(Answer answer);

 private:
  std::shared_ptr<PageBridge> bridge_;
  CallId call_;
  bool answered_ = false;
};
using ReplyRef = std::shared_ptr<CallReply>;
// Starts the command's work, which answers through the reply (copies of it may travel with it).
using Starter = void (*)(const CommandContext&, CommandArgs&, const ReplyRef&);

// inline_on_main and task run a handler, on the dispatching thread or on a worker; started_on_main
// runs a starter that never waits (it takes the state lock briefly, may log, and hands its work
// on), on the dispatching thread, so that its call needs no worker.
enum class Runs { inline_on_main, started_on_main, task };

// A command runs its handler, or its starter when it is started_on_main.
struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
  Starter starter = nullptr;
};

template <class T>
Answer to_answer(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_same_v<T, Unit>) {
    return std::string("null");
  } else {
    return compact_json(std::move(result).value());
  }
}

inline Answer argument_error(const CommandArgs& args) { return fail(args.error()); }

// Each subsystem's rows, in a file of their own; the dispatcher looks a name up in all of them.
std::span<const Command> engine_commands();       // engine_status, engine_call, engine_converse
std::span<const Command> app_commands();          // report_answer, app_info, licence_text
std::span<const Command> being_commands();        // export folder, OneDrive, backup and restore
std::span<const Command> diagnostics_commands();  // export_diagnostics
std::span<const Command> update_commands();       // checks, installation, settings, release notes, status

}  // namespace mirval
