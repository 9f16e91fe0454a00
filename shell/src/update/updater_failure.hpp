#pragma once

#include <string>

namespace mirval {

// What the updater facility reports when a check, a download or an install fails. The message is
// for the developer only; the person and the update log see only the kind's category.
enum class UpdaterFailureKind {
  NoEndpoint,        // no update endpoint configured
  InsecureEndpoint,  // an endpoint or download address that is not https
  Io,                // writing, reading or launching the installer
  InvalidResponse,   // a manifest that is not JSON, of the wrong shape, or has no entry for this platform
  Timeout,           // the request's time limit passed
  Network,           // connecting, TLS, redirects, sending, reading the body
  HttpStatus,        // an answer outside 200 to 299
  Signature,         // the download failed its signature or signed-version check
  Other,             // building the request, an invalid address, anything else
};

struct UpdaterFailure {
  UpdaterFailureKind kind;
  std::string message;
};

}  // namespace mirval
