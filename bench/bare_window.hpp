#pragma once

#include <string>

namespace mirval::bench {

// The embedded page without any of its scripts: what a bare web view paints of it.
std::string page_without_scripts();

// A plain WebKitGTK window titled `title` that serves `page` from a custom scheme, without the
// program's policy, bridge or navigation rule; runs its main loop until it quits or the process
// is ended, calling `loaded` (when given) at the end of the load. GTK must be up.
int run_bare_page_window(const std::string& title, std::string page, void (*loaded)() = nullptr);

}  // namespace mirval::bench
