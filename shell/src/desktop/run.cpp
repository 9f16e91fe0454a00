#include "desktop/run.hpp"

#include <gtk/gtk.h>

#include <cstdio>

namespace mirval {

int run_desktop() {
  std::printf("MIRVAL %s (GTK %u.%u): the window is not built yet.\n", MIRVAL_VERSION, gtk_get_major_version(),
              gtk_get_minor_version());
  return 0;
}

}  // namespace mirval
