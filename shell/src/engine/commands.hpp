#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "core/page_bridge.hpp"

namespace mirval {

// The engine commands start their request and return: no thread waits for it. `done` gets the
// outcome once, on the calling thread when nothing was sent, else on the engine requests' driver
// (transfer_driver.hpp) or, for a conversation, on the task that reads its stream; it must not
// wait there. A command that panics never calls it.
template <class T>
using EngineDone = std::function<void(Result<T>)>;

// Whether the engine is ready, with the warnings and the download notice; never refused.
void start_engine_status(const StateRef& state, EngineDone<nlohmann::ordered_json> done);

// POSTs body to the route the page names and gives the engine's JSON reply, whatever its status.
// Refused unsent (kTooManyRequestsText) while kEngineRequestLimit requests are in flight.
void start_engine_call(const StateRef& state, std::string_view route, const nlohmann::json& body,
                       EngineDone<nlohmann::json> done);

inline constexpr std::string_view kTooManyRequestsText =
    "error sending request: the engine has too many requests waiting";

struct ConverseTurn {
  std::string conversation;  // the page's id, only copied into the events
  std::string text;
  std::optional<std::int64_t> continue_from;
};

inline constexpr std::string_view kConverseEvent = "engine://converse";

// One conversation turn: streams every line to the page as an event, then gives their count. The
// lines are read off the driver's thread, and the stream goes at the page's pace
// (PageBridge::try_emit): while the page is behind, the reply is not read on.
void start_engine_converse(const StateRef& state, std::shared_ptr<PageBridge> bridge, const ConverseTurn& turn,
                           EngineDone<std::uint64_t> done);

}  // namespace mirval
