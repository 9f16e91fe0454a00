#include "update/signature.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/semver.hpp"
#include "base/utf8.hpp"

namespace mirval {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;           // 74
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

using Bytes = std::vector<unsigned char>;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// RFC 4648 Base64 with its standard alphabet, padded, nothing else around it, no stray bits.
std::optional<Bytes> decode_base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // No characters to ignore and no end pointer: anything left over fails the decode.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// The text's lines, each without its LF and an optional CR before it. A text ending in a line end
// has no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The decoded Base64 text of a key or signature file, when it is UTF-8.
std::optional<std::string> decode_file_text(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool known_algorithm(const Bytes& b) { return b[0] == 'E' && (b[1] == 'd' || b[1] == 'D'); }

std::optional<PublicKey> read_public_key(std::string_view base64) {
  const auto text = decode_file_text(base64);
  if (!text) return std::nullopt;
  const auto lines = split_lines(*text);
  if (lines.size() != 2) return std::nullopt;
  const auto bin = decode_base64(lines[1]);
  if (!bin || bin->size() != kPublicKeyBytes || !known_algorithm(*bin)) return std::nullopt;
  PublicKey key;
  std::copy_n(bin->begin() + 2, kKeyIdBytes, key.id.begin());
  std::copy_n(bin->begin() + 2 + kKeyIdBytes, key.key.size(), key.key.begin());
  return key;
}

std::optional<Signature> read_signature(std::string_view base64) {
  const auto text = decode_file_text(base64);
  if (!text) return std::nullopt;
  const auto lines = split_lines(*text);
  if (lines.size() != 4 || lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return std::nullopt;
  const auto bin = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!bin || bin->size() != kSignatureBytes || !known_algorithm(*bin)) return std::nullopt;
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  Signature sig;
  sig.prehashed = (*bin)[1] == 'D';
  std::copy_n(bin->begin() + 2, kKeyIdBytes, sig.id.begin());
  std::copy_n(bin->begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The digest of data by one of OpenSSL's algorithms into out (EVP_MAX_MD_SIZE bytes); its length, or 0
// when the algorithm is unavailable.
unsigned int evp_digest(const EVP_MD* algorithm, std::string_view data, unsigned char* out) {
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), algorithm, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &length) != 1)
    return 0;
  return length;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool verifies(const PublicKey& key, const Signature& sig, std::string_view installer) {
  if (!sodium_ready() || key.id != sig.id) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(installer.data());
  bool ok = false;
  if (sig.prehashed) {
    // BLAKE2b-512, the digest a prehashed signature is made over; OpenSSL's pass is faster than
    // libsodium's for the same bytes.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    const unsigned int length = evp_digest(EVP_blake2b512(), installer, digest.data());
    if (length != crypto_generichash_BYTES_MAX) return false;
    ok = crypto_sign_verify_detached(sig.signature.data(), digest.data(), length, key.key.data()) == 0;
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data, installer.size(), key.key.data()) == 0;
  }
  if (!ok) return false;
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

// The text after the first TAB-separated field that begins with "version:", if any.
std::optional<std::string_view> signed_version_field(std::string_view comment) {
  while (true) {
    const auto tab = comment.find('\t');
    const auto field = comment.substr(0, tab);
    if (field.substr(0, kVersionField.size()) == kVersionField) return field.substr(kVersionField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

}  // namespace

bool signed_version_matches(std::string_view signed_version, std::string_view version) {
  const auto a = parse_semver_lenient_v(signed_version);
  const auto b = parse_semver_lenient_v(version);
  if (a && b) return *a == *b;
  return signed_version == version;
}

CacheResult<Unit> verify_installer_signature(std::string_view installer, std::string_view signature,
                                             std::string_view public_key, std::string_view version,
                                             bool require_signed_version) {
  const auto key = read_public_key(public_key);
  if (!key) return cache_failure(CacheErrorKind::SignatureInvalid);
  const auto sig = read_signature(signature);
  if (!sig || !verifies(*key, *sig, installer)) return cache_failure(CacheErrorKind::SignatureInvalid);
  const auto signed_version = signed_version_field(sig->trusted_comment);
  if (!signed_version) {
    if (require_signed_version) return cache_failure(CacheErrorKind::SignedVersionMissing);
    return Unit{};
  }
  if (!signed_version_matches(*signed_version, version)) return cache_failure(CacheErrorKind::SignedVersionMismatch);
  return Unit{};
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned int length = evp_digest(EVP_sha256(), data, digest);
  if (length == 0) throw std::runtime_error("SHA-256 is unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace mirval
