#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "commands/dispatcher.hpp"
#include "base/result.hpp"

namespace mirval {

// Hands an address to the system's handler (the mail program for mailto:); fails with the
// system's text when none takes it. Used by report_answer and by the page's own mail links.
Status open_with_system_handler(const std::string& uri);

// Holds the view to the program's own origin: a mailto: link goes to `open_external` and is
// never loaded, every other address is refused, and no new window is ever made.
void hold_navigation_to_page_origin(WebKitWebView* view, OpenLink open_external);

}  // namespace mirval
