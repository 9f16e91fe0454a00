#pragma once

#include <functional>

namespace mirval {

// Runs work on the one long-lived thread that forks every child of the engine code, and waits
// until it is done. A child's PR_SET_PDEATHSIG follows the life of the thread that forked it,
// and forks made there never race each other for the shell's descriptors.
void run_on_spawner_thread(const std::function<void()>& work);

}  // namespace mirval
