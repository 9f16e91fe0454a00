/*
 * Hashes a script's text with OpenSSL's SHA-256 and wraps the Base64 digest as a quoted policy
 * source.
 */
#include "package/script_hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace mirval {

std::string script_hash_source(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  // Base64 makes 4 characters from 3 bytes, plus a closing NUL: the 32-byte digest gives 44, and
  // `written` excludes the NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int written = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(written)) +
         "'";
}

}  // namespace mirval
