#pragma once

namespace mirval {

// Runs the desktop shell to its end and returns the process exit code: 0 also when a running
// copy was brought to the front instead. A task may still be running when it returns, so the
// caller ends the process at once (std::_Exit) rather than through the static destructors.
int run_desktop();

}  // namespace mirval
