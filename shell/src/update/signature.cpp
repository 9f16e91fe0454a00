/*
 * Checks an installer against a minisign signature and public key, and computes SHA-256 texts.
 * Both verify functions parse the key and signature with read_check, then pass conclude the
 * message that was signed: the installer's own bytes for a legacy signature, their BLAKE2b-512
 * digest for a prehashed one. conclude checks both Ed25519 signatures before it looks at the
 * version in the trusted comment, because that text proves nothing until the global signature
 * holds. Digest remembers a failure until finish, which then returns an empty text that its users
 * must test for.
 */
#include "update/signature.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/semver.hpp"
#include "base/utf8.hpp"

namespace mirval {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
// Two algorithm letters, the key id, then the key or signature: 2 + 8 + 32 = 42 and 2 + 8 + 64 =
// 74. The readers require these exact sizes before they copy from fixed offsets.
constexpr std::size_t kPublicKeyBytes = 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES;  // 42
constexpr std::size_t kSignatureBytes = 2 + kKeyIdBytes + crypto_sign_BYTES;           // 74
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";

using Bytes = std::vector<unsigned char>;

struct PublicKey {
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// signature covers the installer or its digest; global_signature covers the 64 bytes of signature
// followed by trusted_comment, which is held without its prefix.
struct Signature {
  bool prehashed = false;
  std::array<unsigned char, kKeyIdBytes> id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// RFC 4648 Base64 with its standard alphabet, padded, nothing else around it, no stray bits.
std::optional<Bytes> decode_base64(std::string_view text) {
  // Four characters decode to three bytes, and the extra three cover the rounding down: 6
  // characters get room for 6 bytes. The real length is set after the decode.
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
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b";
  // "a\n\n" gives "a" and an empty line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without this exit the loop would not end: npos + 1 wraps to 0, so nothing would be removed
    // from the text.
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

// Reads two bytes without a length check, so callers compare the size first. "Ed" marks a legacy
// signature and "ED" a prehashed one.
bool known_algorithm(const Bytes& b) { return b[0] == 'E' && (b[1] == 'd' || b[1] == 'D'); }

std::optional<PublicKey> read_public_key(std::string_view base64) {
  const auto text = decode_file_text(base64);
  if (!text) return std::nullopt;
  const auto lines = split_lines(*text);
  // The first line is a comment and is not examined. The count is exact: one final line end is
  // fine, but a further blank line makes three and is refused.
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
  // The count is tested first because lines[2] exists only when there are enough lines. The order
  // is comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return std::nullopt;
  const auto bin = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  if (!bin || bin->size() != kSignatureBytes || !known_algorithm(*bin)) return std::nullopt;
  if (!global || global->size() != crypto_sign_BYTES) return std::nullopt;
  Signature sig;
  sig.prehashed = (*bin)[1] == 'D';
  std::copy_n(bin->begin() + 2, kKeyIdBytes, sig.id.begin());
  std::copy_n(bin->begin() + 2 + kKeyIdBytes, sig.signature.size(), sig.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it; keeping it
  // would make verification fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

struct EvpMdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One of OpenSSL's digests, fed in pieces; its pass is faster than libsodium's for the same bytes.
class Digest {
 public:
  // A failed allocation or initialisation leaves ok_ false, and update and finish then leave the
  // context alone.
  explicit Digest(const EVP_MD* algorithm) : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), algorithm, nullptr) == 1;
  }
  void update(std::string_view data) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1; }
  // The digest; empty when the algorithm is unavailable.
  std::string finish() {
    // Call this once, after the last update: the context takes no more data after the final step.
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &length) != 1) return {};
    return std::string(reinterpret_cast<const char*>(out.data()), length);
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree> ctx_;
  bool ok_ = false;
};

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is a
  // failure. The static keeps the answer for later calls.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Whether the Ed25519 signature holds over the message (the installer, or its digest for a
// prehashed signature) and the global signature over the signature and its trusted comment.
bool verifies(const PublicKey& key, const Signature& sig, std::string_view message) {
  // A signature that names another key id is refused before any signature arithmetic.
  if (!sodium_ready() || key.id != sig.id) return false;
  if (crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), key.key.data()) != 0)
    return false;
  std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global_message += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(global_message.data()),
                                     global_message.size(), key.key.data()) == 0;
}

// The text after the first TAB-separated field that begins with "version:", if any.
std::optional<std::string_view> signed_version_field(std::string_view comment) {
  // "timestamp:1\tversion:1.2.0" gives "1.2.0". A bare "version:" gives an empty text, which
  // counts as a version that is present, not as a missing one.
  while (true) {
    const auto tab = comment.find('\t');
    const auto field = comment.substr(0, tab);
    if (field.substr(0, kVersionField.size()) == kVersionField) return field.substr(kVersionField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

// The key and the signature of one check, when both read.
struct Check {
  PublicKey key;
  Signature sig;
};

std::optional<Check> read_check(std::string_view signature, std::string_view public_key) {
  auto key = read_public_key(public_key);
  if (!key) return std::nullopt;
  auto sig = read_signature(signature);
  if (!sig) return std::nullopt;
  return Check{*key, std::move(*sig)};
}

// The rest of a check once what the signature covers is at hand: the installer itself (legacy) or
// its BLAKE2b-512 digest (prehashed).
CacheResult<Unit> conclude(const Check& check, std::string_view message, std::string_view version,
                           bool require_signed_version) {
  // A failed digest arrives as an empty text. Requiring 64 bytes turns it into SignatureInvalid
  // instead of checking a signature over nothing.
  const bool digest_ok = !check.sig.prehashed || message.size() == crypto_generichash_BYTES_MAX;
  if (!digest_ok || !verifies(check.key, check.sig, message)) return cache_failure(CacheErrorKind::SignatureInvalid);
  const auto signed_version = signed_version_field(check.sig.trusted_comment);
  // require_signed_version decides only about a missing version. One that is present must match in
  // either case.
  if (!signed_version) {
    if (require_signed_version) return cache_failure(CacheErrorKind::SignedVersionMissing);
    return Unit{};
  }
  if (!signed_version_matches(*signed_version, version)) return cache_failure(CacheErrorKind::SignedVersionMismatch);
  return Unit{};
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed: 0xab
    // gives "ab".
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0x0f];
  }
  return out;
}

}  // namespace

bool signed_version_matches(std::string_view signed_version, std::string_view version) {
  const auto a = parse_semver_lenient_v(signed_version);
  const auto b = parse_semver_lenient_v(version);
  if (a && b) return *a == *b;
  // Reached when at least one text does not parse as a version.
  return signed_version == version;
}

CacheResult<Unit> verify_installer_signature(std::string_view installer, std::string_view signature,
                                             std::string_view public_key, std::string_view version,
                                             bool require_signed_version) {
  const auto check = read_check(signature, public_key);
  if (!check) return cache_failure(CacheErrorKind::SignatureInvalid);
  if (!check->sig.prehashed) return conclude(*check, installer, version, require_signed_version);
  Digest blake(EVP_blake2b512());
  blake.update(installer);
  return conclude(*check, blake.finish(), version, require_signed_version);
}

CacheResult<Unit> verify_installer_file(int fd, std::string_view signature, std::string_view public_key,
                                        std::string_view version, bool require_signed_version) {
  const auto check = read_check(signature, public_key);
  if (!check) return cache_failure(CacheErrorKind::SignatureInvalid);
  if (!check->sig.prehashed) {
    // A legacy signature covers the whole installer, and the verify call needs it as one
    // contiguous range. The mapping must live until conclude returns, since the message is a view
    // into it.
    auto mapped = FileMapping::map(fd);
    if (!mapped) return cache_io_failure(mapped.error());
    return conclude(*check, mapped.value().bytes(), version, require_signed_version);
  }
  Digest blake(EVP_blake2b512());
  // A read error returns before finish, so the digest of a partly read file is not compared.
  if (auto read = read_in_pieces(fd, [&](std::string_view piece) { blake.update(piece); }); !read)
    return cache_io_failure(read.error());
  return conclude(*check, blake.finish(), version, require_signed_version);
}

std::string sha256_hex(std::string_view data) {
  Digest sha(EVP_sha256());
  sha.update(data);
  const std::string digest = sha.finish();
  // A successful digest is 32 bytes long, so empty can only mean that hashing failed.
  if (digest.empty()) throw std::runtime_error("SHA-256 is unavailable");
  return hex(digest);
}

// Callers meet two kinds of failure: a read error comes back as a result, while an unavailable
// digest throws.
IoResult<std::string> sha256_hex_of_file(int fd) {
  Digest sha(EVP_sha256());
  if (auto read = read_in_pieces(fd, [&](std::string_view piece) { sha.update(piece); }); !read) return read.failure();
  const std::string digest = sha.finish();
  if (digest.empty()) throw std::runtime_error("SHA-256 is unavailable");
  return hex(digest);
}

}  // namespace mirval
