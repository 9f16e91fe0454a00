/*
 * Rejects each call with a text naming its command; nothing is run.
 */
#include "core/dispatcher.hpp"

namespace mirval {

void dispatch_command(const CommandContext& context, std::string_view name, const nlohmann::json&, CallId call) {
  context.bridge->reject(call, "Command " + std::string(name) + " not found");
}

}  // namespace mirval
