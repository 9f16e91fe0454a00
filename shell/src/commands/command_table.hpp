#pragma once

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

enum class Runs { inline_on_main, task };

struct Command {
  std::string_view name;
  Runs runs;
  Handler handler;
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
