#pragma once

namespace mirval {

// Runs the desktop shell to its end and returns the process exit code: 0 also when a running
// copy was brought to the front instead.
int run_desktop();

}  // namespace mirval
