#pragma once

namespace mirval {

// Runs the desktop shell to its end and returns the process exit code.
int run_desktop();

}  // namespace mirval
