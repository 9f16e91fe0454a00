#pragma once

#include <string>

#include "update/updater.hpp"

namespace mirval {

// The update waiting to be installed (EngineState::pending_update): the updater's record (with
// the before-exit hook it carries) and the installer, already verified against the record's
// signature and version.
struct PendingUpdate {
  UpdateRecord update;
  std::string installer_bytes;
};

}  // namespace mirval
