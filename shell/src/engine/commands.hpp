#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/engine_state.hpp"
#include "core/page_bridge.hpp"

namespace mirval {

// Whether the engine is ready, with the warnings and the download notice; never refused.
Result<nlohmann::ordered_json> engine_status(SharedState& state);

// POSTs body to the route the page names and gives the engine's JSON reply, whatever its status.
// Refused unsent (kTooManyRequestsText) while kEngineRequestLimit requests are in flight.
Result<nlohmann::json> engine_call(const StateRef& state, std::string_view route, const nlohmann::json& body);

inline constexpr std::string_view kTooManyRequestsText =
    "error sending request: the engine has too many requests waiting";

struct ConverseTurn {
  std::string conversation;  // the page's id, only copied into the events
  std::string text;
  std::optional<std::int64_t> continue_from;
};

inline constexpr std::string_view kConverseEvent = "engine://converse";

// One conversation turn: streams every line to the page as an event, then gives their count.
Result<std::uint64_t> engine_converse(const StateRef& state, PageBridge& bridge, const ConverseTurn& turn);

}  // namespace mirval
