#pragma once

#include <string>
#include <string_view>

#include "update/cache_error.hpp"

namespace mirval {

// Whether the installer was signed with the updater's key (minisign, legacy and prehashed
// signatures alike) and whether the signature's trusted comment names the offered version.
// signature and public_key are Base64 of a minisign signature file and public-key file.
// Fails with SignatureInvalid, SignedVersionMismatch or SignedVersionMissing.
CacheResult<Unit> verify_installer_signature(std::string_view installer, std::string_view signature,
                                             std::string_view public_key, std::string_view version,
                                             bool require_signed_version);

// The same check over the installer file behind the descriptor, read from its start: streamed
// through BLAKE2b-512 for a prehashed signature, mapped for a legacy one, so the installer is never
// copied into memory. A file that cannot be read or mapped is Io.
CacheResult<Unit> verify_installer_file(int fd, std::string_view signature, std::string_view public_key,
                                        std::string_view version, bool require_signed_version);

// Whether the version a trusted comment signs matches the offered one: a leading "v" is dropped
// from both, and two SemVer versions must agree in every part, build metadata included; texts
// that are no versions must be equal byte for byte.
bool signed_version_matches(std::string_view signed_version, std::string_view version);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);
// The same of the file behind the descriptor, read from its start in pieces.
IoResult<std::string> sha256_hex_of_file(int fd);

}  // namespace mirval
