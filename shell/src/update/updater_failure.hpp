#pragma once

#include <string>

namespace mirval {

// What the updater reports when a check, a download or an install fails. Each kind has its
// category in the update log; the message is for the developer only and never shown or logged.
enum class UpdaterFailureKind {
  no_endpoint,
  insecure_endpoint,
  io,
  invalid_version,
  invalid_manifest,
  oversized_download,  // a body past its announced length or the cache's bound
  no_release,
  no_platform_entry,
  http_timeout,  // an HTTP failure whose causes include a time-out
  http_failure,  // any other HTTP client failure: connect, TLS, redirects, sending, reading
  http_status,
  signature_invalid,
  signature_not_base64,
  signature_not_utf8,
  signed_version_mismatch,
  signed_version_missing,
  authentication,  // failed or cancelled
  unsupported_platform,
  invalid_url,
  archive,
  temporary_folder,
  missing_executable,
  package_installation,
  invalid_package_format,
  request_building,
  date_formatting,
  framework,
};

struct UpdaterFailure {
  UpdaterFailureKind kind;
  std::string message;
};

}  // namespace mirval
