/*
 * Adapts bridge calls to the command dispatcher, giving each call its own context.
 */
#include "desktop/page_commands.hpp"

namespace mirval {

CommandHandler page_command_handler(CommandContext base, WindowSlot window) {
  return [base = std::move(base), window = std::move(window)](BridgeCall call) {
    CommandContext context = base;
    context.bridge = std::move(call.bridge);
    // Locked per call, since the slot is filled later; null without a window.
    context.window = window->lock();
    dispatch_command(context, call.command, call.args, call.id);
    return true;
  };
}

}  // namespace mirval
