#include <algorithm>
#include <string>
#include <thread>

#include "engine/client.hpp"
#include "engine/shutdown.hpp"

namespace mirval {
namespace {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kRequestFailed = "shutdown request failed";
inline constexpr std::string_view kRefused = "shutdown refused";
inline constexpr std::string_view kTimedOut = "shutdown timed out";

// One POST "/shutdown" to the engine, bounded by limit. Only a 202 counts, taken from the head:
// an engine that accepts and ends at once may well be gone before its body is complete.
Status post_shutdown(const Handshake& target, milliseconds limit) {
  const auto status = send_engine_request_head(
      {"http://127.0.0.1:" + std::to_string(target.port) + "/shutdown", target.token, std::string("{}"), limit});
  if (!status.ok()) return fail(std::string(kRequestFailed));
  if (status.value() != 202) return fail(std::string(kRefused));
  return success();
}

}  // namespace

ShutdownTarget read_shutdown_target(SharedState& state) {
  return state.with([](EngineState& s) { return ShutdownTarget{s.child != nullptr, s.handshake}; });
}

Status request_graceful_shutdown(SharedState& state, milliseconds limit, milliseconds poll) {
  const auto deadline = Clock::now() + limit;
  const auto left = [&] { return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()); };
  // Poll `what` until it holds, or the limit has passed.
  const auto poll_until = [&](auto what) -> bool {
    for (;;) {
      if (what()) return true;
      if (left().count() <= 0) return false;
      std::this_thread::sleep_for(std::min(poll, left()));
    }
  };

  // An engine that is still starting is asked once it has handshaked, unless it ends first.
  ShutdownTarget target;
  if (!poll_until([&] {
        target = read_shutdown_target(state);
        return !target.child_present || target.handshake.has_value();
      }))
    return fail(std::string(kTimedOut));
  if (!target.child_present) return success();

  if (auto sent = post_shutdown(*target.handshake, left()); !sent.ok()) return sent;
  if (!poll_until([&] { return !read_shutdown_target(state).child_present; })) return fail(std::string(kTimedOut));
  return success();
}

}  // namespace mirval
