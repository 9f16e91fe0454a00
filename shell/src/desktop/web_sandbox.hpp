#pragma once

#include <webkit2/webkit2.h>

#include "base/result.hpp"

namespace mirval {

// Whether WebKit's own sandbox can hold the web process on this machine: bubblewrap and
// xdg-dbus-proxy are installed and bubblewrap can make its namespaces. The reason when not.
Status web_sandbox_available();

// Starts the check that bubblewrap can make its namespaces without waiting for it, so that it
// runs while start-up goes on; the next web_sandbox_available (or enable_web_sandbox) on this
// thread takes its answer instead of checking again. Main thread only.
void start_web_sandbox_probe();

// Runs the context's web processes in WebKit's sandbox (bubblewrap) where it can start; where it
// cannot, the page still runs and one line on stderr says why. Call before any page loads.
void enable_web_sandbox(WebKitWebContext* context);

}  // namespace mirval
