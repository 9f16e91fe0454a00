#pragma once

#include <string>

#include "desktop/app_window.hpp"

namespace mirval::bench {

// The embedded page without any of its scripts: what a bare web view paints of it.
std::string page_without_scripts();

// A plain WebKitGTK window titled `title` that serves `page` from a custom scheme, without the
// program's policy, bridge or navigation rule; runs its main loop until it quits or the process
// is ended, calling `loaded` (when given) at the end of the load. It paints as WebKitGTK does by
// default, or as the program's window paints with `painting`. GTK must be up.
int run_bare_page_window(const std::string& title, std::string page, void (*loaded)() = nullptr,
                         WebPainting painting = WebPainting::accelerated);

// Whether the program's window paints otherwise than WebKitGTK by default on this computer; each
// bare window is then also measured painting alike (its process started with kPaintAlike), to
// tell the program's own cost from the painting's.
bool program_paints_otherwise();
inline constexpr const char* kPaintAlike = "cpu";
// The painting a bare window's process was asked for by its argument (none: WebKitGTK's own).
WebPainting painting_asked(const char* argument);

}  // namespace mirval::bench
