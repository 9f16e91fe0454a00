#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace mirval {

// Hands an address to the system's handler (the mail program for mailto:).
using ExternalOpener = std::function<void(const std::string& uri)>;
void open_with_system_handler(const std::string& uri);

// Holds the view to the program's own origin: a mailto: link goes to `open_external` and is
// never loaded, every other address is refused, and no new window is ever made.
void hold_navigation_to_page_origin(WebKitWebView* view, ExternalOpener open_external);

}  // namespace mirval
