#pragma once

#include <chrono>
#include <string>

namespace mirval {

// The update an update check found, as the updater describes it.
struct UpdateRecord {
  std::string version;
  std::string target;
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::chrono::seconds download_timeout{300};
};

// The update waiting to be installed (EngineState::pending_update): its record and the installer,
// already verified against the record's signature and version.
struct PendingUpdate {
  UpdateRecord update;
  std::string installer_bytes;
};

}  // namespace mirval
