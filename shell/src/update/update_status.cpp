/*
 * Each function reads the engine state in a single `with` call and takes out only a small result;
 * the JSON text and the log write are made after that call has returned.
 */
#include "update/update_status.hpp"

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "update/pending_update.hpp"
#include "update/update_log.hpp"

namespace mirval {

std::string update_status(SharedState& state) {
  nlohmann::json status = state.with([](EngineState& s) {
    nlohmann::json out;
    out["idle"] = !s.closing && s.in_flight == 0 && !s.busy;
    // With nothing pending the key is still written, as an explicit null.
    out["version"] = s.pending_update ? nlohmann::json(s.pending_update->update.release.version) : nlohmann::json();
    return out;
  });
  return compact_json(status);
}

void postpone_update(const std::optional<std::filesystem::path>& storage, SharedState& state) {
  const bool waiting = state.with([](EngineState& s) { return s.pending_update != nullptr; });
  if (waiting) write_update_log(storage, state, {UpdateLogCode::user_postponed});
}

}  // namespace mirval
