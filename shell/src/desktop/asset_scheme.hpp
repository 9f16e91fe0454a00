#pragma once

#include <webkit2/webkit2.h>

#include "package/app_context.hpp"

namespace mirval {

// Serves the embedded assets as mirval://app/… to `owner` only, with the page's policy as a real
// Content-Security-Policy header. `context` must outlive the web context.
void register_asset_scheme(WebKitWebContext* web_context, WebKitWebView* owner, const AppContext& context);

}  // namespace mirval
