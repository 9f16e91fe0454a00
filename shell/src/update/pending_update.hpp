#pragma once

#include "base/unique_fd.hpp"
#include "update/updater.hpp"

namespace mirval {

// The update waiting to be installed (EngineState::pending_update): the updater's record (with
// the before-exit hook it carries) and the cached installer file, already verified against the
// record's signature and version, open for reading. Its bytes stay on disk, never in memory; the
// descriptor names them even when the cache's paths change meanwhile.
struct PendingUpdate {
  UpdateRecord update;
  UniqueFd installer;
};

}  // namespace mirval
