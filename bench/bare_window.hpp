#pragma once

#include <string>

#include "desktop/app_window.hpp"

namespace mirval::bench {

// A plain WebKitGTK window titled `title` that serves `page` from a custom scheme, without the
// program's policy, bridge or navigation rule; runs its main loop until it quits or the process
// is ended, calling `loaded` (when given) at the end of the load. It paints as WebKitGTK does by
// default, or as the program's window paints with `painting`. GTK must be up.
int run_bare_page_window(const std::string& title, std::string page, void (*loaded)() = nullptr,
                         WebPainting painting = WebPainting::accelerated);

// Whether the program's window paints otherwise than WebKitGTK by default on this computer; the
// bare window then paints as the program does (its process started with kPaintAlike), and one
// painting as WebKitGTK does by default is measured beside it.
bool program_paints_otherwise();
inline constexpr const char* kPaintAlike = "cpu";
// The painting a bare window's process was asked for by its argument (none: WebKitGTK's own).
WebPainting painting_asked(const char* argument);

// A bare window showing the page held in `file` (a static copy of what the program settled on),
// painting as `painting` asks (painting_asked). GTK must be up.
int run_bare_copy_window(const char* file, const char* painting);

}  // namespace mirval::bench
