/*
 * Turns what one child run left behind into either its JSON answer or a sentence with a restart
 * decision. result_line searches the output backwards for the deciding line, and
 * being_action_result weighs it with the exit code. run_being_flow leaves the engine stopped when
 * the restart is not allowed.
 */
#include "base/json_text.hpp"
#include "being/being_action.hpp"
#include "engine/command_line.hpp"

namespace mirval {
namespace {

bool is_blank_byte(char c) { return c == '\t' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

std::string_view result_line(std::string_view out) {
  std::size_t end = out.size();
  for (;;) {
    // At end 0 the subtraction would wrap round and find the last feed again, so a blank first
    // line would never end the loop.
    const std::size_t feed = end == 0 ? std::string_view::npos : out.rfind('\n', end - 1);
    const std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
    const std::string_view piece = out.substr(start, end - start);
    for (char c : piece)
      if (!is_blank_byte(c)) return piece;
    if (feed == std::string_view::npos) return {};
    end = feed;
  }
}

std::string restore_unsafe_text(const std::filesystem::path& folder) {
  return "Restore could not finish safely. Keep any being-before-restore safety copy in " + path_text(folder) +
         ". Your being has been left stopped; do not remove the safety copy.";
}

BeingActionResult being_action_result(const std::optional<BeingActionOutput>& output, std::string_view action,
                                      const std::filesystem::path& being_folder) {
  const bool restore = action == "restore";
  if (!output) return Failure<BeingActionError>{{std::string(kWorkerStartText), true}};

  // The reader would skip a byte-order mark silently; an answer that starts with one is not JSON.
  const std::string_view line = result_line(output->stdout_bytes);
  const auto value = starts_with_byte_order_mark(line) ? std::nullopt : parse_json_text(line);
  if (!value) {
    // Without a readable answer nobody knows how far a restore got, so the engine must not start
    // on its files.
    if (restore) return Failure<BeingActionError>{{restore_unsafe_text(being_folder.parent_path()), false}};
    return Failure<BeingActionError>{{std::string(kNotProcessedCheckText), true}};
  }

  const bool has_error = value->is_object() && value->contains("error");
  // An empty exit code never equals 0, so a run ended by a signal fails even with good JSON.
  if (output->exit_code == 0 && !has_error) return *value;

  BeingActionError error{std::string(kNotProcessedText), !restore};
  if (has_error && (*value)["error"].is_string()) error.message = (*value)["error"].get<std::string>();
  if (value->is_object()) {
    // An explicit boolean overrides the default in both directions: a failed restore answering
    // true may restart, a failed backup answering false may not.
    const auto allowed = value->find("restart_allowed");
    if (allowed != value->end() && allowed->is_boolean()) error.restart_allowed = allowed->get<bool>();
  }
  return Failure<BeingActionError>{std::move(error)};
}

}  // namespace mirval
