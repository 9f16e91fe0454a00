#pragma once

#include <memory>

#include "commands/dispatcher.hpp"
#include "core/shell_window.hpp"
#include "desktop/gtk_page_bridge.hpp"

namespace mirval {

// The main window, filled in once it exists (the window is built with the handler).
using WindowSlot = std::shared_ptr<std::weak_ptr<ShellWindow>>;

// Hands every call of the page to the dispatcher with a copy of `base` that carries the calling
// bridge and the main window. It takes every name: the dispatcher refuses unknown ones itself.
CommandHandler page_command_handler(CommandContext base, WindowSlot window);

}  // namespace mirval
