#pragma once

#include <array>
#include <string>
#include <string_view>

namespace mirval::test {

// Base64 (standard alphabet, padded) of the bytes.
std::string base64(std::string_view bytes);

// A throw-away minisign key made for one test: signs the way the minisign tool does, legacy
// ("Ed", over the bytes) or prehashed ("ED", over their BLAKE2b-512 digest).
class TestSigner {
 public:
  TestSigner();

  // The public-key file, as text and as the Base64 the updater setting holds.
  std::string public_key_file() const;
  std::string public_key() const { return base64(public_key_file()); }

  // The signature file's text, with the given trusted comment.
  std::string signature_file(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;
  // Its Base64, as an update manifest carries it.
  std::string signature(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const {
    return base64(signature_file(data, trusted_comment, prehashed));
  }

  // The signature file with its lines given whole (for damaged files): line 2 and line 4 are
  // built from the raw parts.
  std::string signature_lines(std::string_view algorithm, std::string_view data, std::string_view trusted_comment,
                              bool prehashed) const;

  const std::array<unsigned char, 8>& key_id() const { return key_id_; }

 private:
  std::array<unsigned char, 8> key_id_{};
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

}  // namespace mirval::test
