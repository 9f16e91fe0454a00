#include "base/json_text.hpp"
#include "engine/client.hpp"
#include "engine/commands.hpp"
#include "engine/route_url.hpp"
#include "log/app_log.hpp"

namespace mirval {
namespace {

// The engine's reply as the call's outcome, with its log line.
Result<nlohmann::json> call_outcome(SharedState& state, const HttpResult<EngineReply>& reply) {
  if (!reply) {
    const bool sending = reply.error().stage == HttpStage::send;
    write_app_log(state, "ERROR", sending ? "Application request failed" : "Application response failed");
    return fail(reply.error().text);
  }
  auto parsed = parse_json_text(reply.value().body);
  if (!parsed) {
    write_app_log(state, "ERROR", "Application response failed");
    return fail(std::string(kDecodeErrorText));
  }
  // An "error" member is the page's to judge; the shell only notes that an operation failed.
  if (parsed->is_object() && parsed->contains("error")) write_app_log(state, "ERROR", "Application operation failed");
  return std::move(*parsed);
}

// What the request's end needs. The guard is released before the answer goes, also when the
// end panics (members go in reverse order).
struct CallEnd {
  StateRef state;
  EngineDone<nlohmann::json> done;
  std::optional<EngineRequestGuard> guard;
};

}  // namespace

void start_engine_call(const StateRef& state, std::string_view route, const nlohmann::json& body,
                       EngineDone<nlohmann::json> done) {
  auto guard = begin_engine_request(state);
  if (!guard) return done(fail(guard.error()));
  const auto address = engine_base_url(*state);
  if (!address) return done(fail(address.error()));

  const std::string url = engine_route_url(address.value().base_url, route);
  // Past the limit the request is not sent: it fails at once, as one that could not be.
  if (guard.value().beyond_limit()) {
    write_app_log(*state, "ERROR", "Application request failed");
    return done(fail(std::string(kTooManyRequestsText)));
  }
  auto end = std::make_shared<CallEnd>(CallEnd{state, std::move(done), std::move(guard).value()});
  start_engine_request({url, address.value().token, compact_json(body)},
                       {nullptr, [end](HttpResult<EngineReply> reply) {
                          auto outcome = call_outcome(*end->state, reply);
                          end->guard.reset();
                          end->done(std::move(outcome));
                        }});
}

}  // namespace mirval
