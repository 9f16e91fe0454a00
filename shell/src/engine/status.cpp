/*
 * Answers the page's status question with one JSON record, built from the shell's state and the
 * engine's "/status" reply. While the engine is pausing or has no address, `done` is called at
 * once with a record that is not ready. Otherwise a request is sent and its callback turns the
 * reply into a record or a failure.
 */
#include "base/json_text.hpp"
#include "engine/client.hpp"
#include "engine/commands.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// Every key is set each time, with null for what is absent, so the page always finds the same
// fields in the same order.
nlohmann::ordered_json status_record(bool ready, std::optional<std::uint16_t> port, const nlohmann::json& being,
                                     const std::optional<std::string>& error, const std::vector<std::string>& warnings,
                                     const std::optional<DownloadStart>& download_start) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ready"] = ready;
  out["port"] = port ? nlohmann::ordered_json(*port) : nullptr;
  out["being"] = being;
  out["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
  out["warnings"] = warnings;
  // Two nulls differ here: `download_start` is null when there is none, while its `total` is null
  // when one exists without a known total.
  if (download_start) {
    out["download_start"] = {
        {"total", download_start->total ? nlohmann::ordered_json(*download_start->total) : nullptr}};
  } else {
    out["download_start"] = nullptr;
  }
  return out;
}

// The engine's answer to GET "/status" as the status record, with its log line when it failed.
Result<nlohmann::ordered_json> status_outcome(SharedState& state, const HttpResult<EngineReply>& reply,
                                              const std::vector<std::string>& warnings,
                                              const std::optional<DownloadStart>& download_start) {
  if (!reply) {
    write_app_log(state, "ERROR", "Application request failed");
    return fail(reply.error().text);
  }
  const auto parsed = parse_json_text(reply.value().body);
  if (!parsed) {
    write_app_log(state, "ERROR", "Application request failed");
    return fail(std::string(kDecodeErrorText));
  }
  // Read when the reply arrives, not when the request began; null if the handshake is gone by
  // then.
  const auto port = state.with([](EngineState& s) -> std::optional<std::uint16_t> {
    if (!s.handshake) return std::nullopt;
    return s.handshake->port;
  });
  // Stays null unless the reply is an object with a string "name". Any body that parses still
  // counts as ready, so "[]" gives ready true and being null.
  nlohmann::json being = nullptr;
  if (parsed->is_object()) {
    if (const auto name = parsed->find("name"); name != parsed->end() && name->is_string()) being = *name;
  }
  return status_record(true, port, being, std::nullopt, warnings, download_start);
}

}  // namespace

void start_engine_status(const StateRef& state, EngineDone<nlohmann::ordered_json> done) {
  // Copied out under the lock, as the reply comes later: the record shows the warnings and
  // download as they stood when the status was asked for.
  auto warnings = state->with([](EngineState& s) { return s.warnings; });
  auto download_start = state->with([](EngineState& s) { return s.download_start; });
  // The engine the shell stops for a being backup or restore is not ready, not failed: a request
  // to it as it ends would fail, and the page would take that for a failed start.
  if (state->with([](EngineState& s) { return s.pausing; }))
    return done(status_record(false, std::nullopt, nullptr, std::nullopt, warnings, download_start));

  const auto address = engine_base_url(*state);
  if (!address) {
    std::optional<std::string> error;
    // An engine that is merely not ready yet leaves the error null; any other text is passed on to
    // the page.
    if (address.error() != kEngineNotReadyText) error = address.error();
    return done(status_record(false, std::nullopt, nullptr, error, warnings, download_start));
  }

  // The callback owns its copies of the state reference, the snapshots and `done`, since this
  // function may have returned before it runs.
  start_engine_request({address.value().base_url + "/status", address.value().token, {}},
                       {nullptr, [state, warnings = std::move(warnings), download_start = std::move(download_start),
                                  done = std::move(done)](HttpResult<EngineReply> reply) {
                          done(status_outcome(*state, reply, warnings, download_start));
                        }});
}

}  // namespace mirval
