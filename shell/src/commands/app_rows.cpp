/*
 * Connects the report, app info and licence commands to their table rows. Each handler takes what
 * it needs from the context or the page's arguments, calls the function that does the work and
 * turns the result into JSON text.
 */
#include <array>

#include "commands/app_commands.hpp"
#include "commands/command_table.hpp"

namespace mirval {
namespace {

using nlohmann::json;

Answer run_report_answer(const CommandContext& c, CommandArgs& args) {
  const auto brain = args.string("brain");
  const auto answer = args.string("answer");
  // One check covers both reads, and nothing is opened with a defaulted argument.
  if (args.failed()) return argument_error(args);
  return to_answer(report_answer(c.open_link, c.support_address, c.app_version, brain, answer));
}

Answer run_app_info(const CommandContext& c, CommandArgs&) { return to_answer(app_info(*c.state, c.executable)); }

Answer run_licence_text(const CommandContext& c, CommandArgs&) {
  auto text = licence_text(c.paths);
  if (!text) return fail(text.error());
  return compact_json(json(std::move(text).value()));
}

constexpr std::array<Command, 3> kRows{{
    {"report_answer", Runs::task, run_report_answer},
    {"app_info", Runs::task, run_app_info},
    {"licence_text", Runs::inline_on_main, run_licence_text},
}};

}  // namespace

std::span<const Command> app_commands() { return kRows; }

}  // namespace mirval
