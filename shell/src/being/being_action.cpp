#include "being/being_action.hpp"

#include "core/engine_state.hpp"
#include "engine/command_line.hpp"
#include "engine/process.hpp"

namespace mirval {
namespace {

// What the child writes, until it has ended and its events are done. Of its output only the
// last non-blank line so far is kept: the result is found in it alone, and the lines before it
// may run to any length.
BeingActionOutput collect_output(SpawnedProcess spawned) {
  // Nothing is ever written to the action: its standard input closes at once.
  spawned.child.reset();
  BeingActionOutput output;
  while (auto event = spawned.events.receive()) {
    switch (event->kind) {
      case ProcessEvent::Kind::stdout_line:
        if (result_line(event->data).empty()) break;
        output.stdout_bytes = std::move(event->data);
        output.stdout_bytes += '\n';
        break;
      case ProcessEvent::Kind::terminated:
        output.exit_code = event->code;  // a signal leaves it empty
        break;
      case ProcessEvent::Kind::stderr_line:
      case ProcessEvent::Kind::error:
        break;
    }
  }
  return output;
}

}  // namespace

BeingActionResult run_being_action(const AppPaths& paths, std::string_view app_version, std::string_view action,
                                   const std::string& backup_file) {
  if (!paths.roaming_dir) return Failure<BeingActionError>{{std::string(kUnknownPathText), true}};
  const std::filesystem::path folder = being_dir(paths);

  // Only these eight: the action run is not a start of the engine, development mode included.
  std::vector<std::string> args{"--being-backup-action",
                                std::string(action),
                                "--backup-file",
                                backup_file,
                                "--app-version",
                                std::string(app_version),
                                "--db",
                                "sqlite://" + path_text(folder / "dozize.qov")};
  const auto command = engine_command(paths, engine_dev_mode(), std::move(args));
  if (!command) return Failure<BeingActionError>{{std::string(kNotProcessedText), true}};

  // The answer may be of any length: no line limit, unlike the engine's own output.
  auto spawned = spawn_process(command->program, command->args, LineLimit());
  if (!spawned) return being_action_result(std::nullopt, action, folder);
  return being_action_result(collect_output(std::move(spawned).value()), action, folder);
}

}  // namespace mirval
