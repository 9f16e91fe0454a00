#include "support/test_signer.hpp"

#include <sodium.h>

#include <stdexcept>

namespace mirval::test {
namespace {

std::string as_text(const unsigned char* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TestSigner::TestSigner() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file() const {
  const std::string bin = "Ed" + as_text(key_id_.data(), key_id_.size()) + as_text(public_key_.data(), 32);
  return "untrusted comment: minisign public key made for a test\n" + base64(bin) + "\n";
}

std::string TestSigner::signature_lines(std::string_view algorithm, std::string_view data,
                                        std::string_view trusted_comment, bool prehashed) const {
  std::string message(data);
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    message = as_text(digest, sizeof digest);
  }
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_.data());
  const std::string global_message = as_text(sig, sizeof sig) + std::string(trusted_comment);
  unsigned char global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key_.data());
  const std::string bin = std::string(algorithm) + as_text(key_id_.data(), key_id_.size()) + as_text(sig, sizeof sig);
  return "untrusted comment: signature from a test key\n" + base64(bin) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(as_text(global, sizeof global)) + "\n";
}

std::string TestSigner::signature_file(std::string_view data, std::string_view trusted_comment, bool prehashed) const {
  return signature_lines(prehashed ? "ED" : "Ed", data, trusted_comment, prehashed);
}

}  // namespace mirval::test
