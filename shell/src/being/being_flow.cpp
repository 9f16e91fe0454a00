#include "being/being_flow.hpp"

#include <exception>
#include <optional>

#include "being/being_action.hpp"
#include "being/being_path.hpp"
#include "being/restore_source.hpp"
#include "core/tasks.hpp"
#include "engine/output.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// Marks the engine's coming end as asked for, until the pause is over.
class PauseMark {
 public:
  explicit PauseMark(SharedState& state) : state_(state) {
    state_.with([](EngineState& s) { s.pausing = true; });
  }
  PauseMark(const PauseMark&) = delete;
  PauseMark& operator=(const PauseMark&) = delete;
  ~PauseMark() {
    try {
      state_.with([](EngineState& s) { s.pausing = false; });
    } catch (...) {
      if (std::uncaught_exceptions() == 0) report_panic();
    }
  }

 private:
  SharedState& state_;
};

// Leaves the engine stopped with `text` as the reason, so no request carries a stale token.
std::string leave_stopped(SharedState& state, std::string text) {
  state.with([&](EngineState& s) {
    s.handshake.reset();
    s.error = text;
  });
  return text;
}

// The pause: the graceful request, then the tree stop. Empty once no engine process is left,
// else the sentence for the page.
std::optional<std::string> pause_engine(const BeingWork& work) {
  SharedState& state = *work.state;
  bool stopped = false;
  bool child_left = false;
  {
    PauseMark mark(state);
    // Why the request failed is not shown: only whether an engine is still there counts.
    stopped = request_graceful_shutdown(state, work.limits.graceful).ok();
    if (!stopped) child_left = state.with([](EngineState& s) { return s.child != nullptr; });
  }
  if (!stopped) {
    if (child_left) return std::string(kPauseUnsafeText);
    auto restarted = restart_engine_and_wait(work.paths, work.state, work.limits.restart, work.limits.restart_poll);
    if (!restarted) return restarted.error();
    return std::string(kPauseUnsafeText);
  }

  const std::optional<bool> emptied = run_blocking([&] { return work.stop_tree(state, work.limits.tree_wait); });
  if (!emptied) return leave_stopped(state, std::string(kPauseInterruptedText));
  if (!*emptied) return leave_stopped(state, std::string(kPauseTreeLeftText));
  return std::nullopt;
}

// Where the action's files lie, for the sentence of a restart that failed after it.
std::string saved_at(const json& value, const std::string& path) {
  if (value.is_object()) {
    const auto copy = value.find("safety_copy");
    if (copy != value.end() && copy->is_string()) return copy->get<std::string>();
  }
  return path;
}

Result<json> run_guarded(const BeingWork& work, std::string_view action, const std::string& path) {
  if (auto allowed = refuse_being_path(work.paths, *work.state, action, path); !allowed)
    return std::move(allowed).failure();
  std::optional<RestoreSource> source;
  if (action == "restore") {
    auto chosen = RestoreSource::choose(work.paths, *work.state, path);
    if (!chosen) return chosen.failure();
    source.emplace(std::move(chosen).value());
    auto verified = run_being_action(work.paths, work.app_version, "verify", source->path());
    if (!verified) return fail(verified.error().message);
  }
  if (auto unsafe = pause_engine(work)) return fail(std::move(*unsafe));

  auto done = run_being_action(work.paths, work.app_version, action, source ? source->path() : path);
  if (!done && !done.error().restart_allowed) return fail(leave_stopped(*work.state, done.error().message));

  auto restarted = restart_engine_and_wait(work.paths, work.state, work.limits.restart, work.limits.restart_poll);
  if (done) {
    if (restarted) return std::move(done).value();
    return fail("The files were saved at " + saved_at(done.value(), path) + ". " + restarted.error());
  }
  if (restarted) return fail(done.error().message);
  return fail(done.error().message + " " + restarted.error());
}

}  // namespace

Result<json> run_being_flow(const BeingWork& work, std::string_view action, const std::string& path) {
  if (auto refused = refuse_in_second_window(*work.state, kOtherWindowBeingText); !refused) return refused.failure();
  auto guard = begin_being_exclusive(work.state);
  if (!guard) return fail(guard.error());
  return run_guarded(work, action, path);
}

Result<json> backup_being(const BeingWork& work, const DialogHost& host) {
  auto chosen = pick_backup_file(host, BeingDialogMode::Backup);
  if (!chosen) return fail(chosen.error());
  if (!chosen.value()) return json(nullptr);
  return run_being_flow(work, "backup", *chosen.value());
}

Result<json> restore_being(const BeingWork& work, const std::string& path) {
  return run_being_flow(work, "restore", path);
}

}  // namespace mirval
