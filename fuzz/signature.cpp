// The minisign public-key and signature files: read, checked against the installer and the offered
// version. The input is a flag byte, then the installer, the signature file, the key file and the
// offered version, split by NUL bytes. The files are passed as Base64 as the updater receives them
// (or, by flag, as given, for the Base64 reader itself). A verified installer changed in one byte
// no longer verifies.
#include <sodium.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "update/signature.hpp"

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mirval;
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string_view> parts;
  std::string_view rest = fuzz::as_text(data + 1, size - 1);
  for (int i = 0; i < 3; ++i) {
    const auto [part, after] = fuzz::split_once(rest, '\0');
    parts.push_back(part);
    rest = after;
  }
  parts.push_back(rest);
  const std::string installer(parts[0]);
  const std::string signature = flags & 1 ? std::string(parts[1]) : base64(parts[1]);
  const std::string key = flags & 2 ? std::string(parts[2]) : base64(parts[2]);
  const std::string_view version = parts[3];
  const bool require_version = flags & 4;

  const auto verified = verify_installer_signature(installer, signature, key, version, require_version);
  if (verified && !installer.empty()) {
    std::string changed = installer;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    fuzz::check(!verify_installer_signature(changed, signature, key, version, require_version),
                "a changed installer does not verify", installer);
  }
  const auto [first, second] = fuzz::split_once(version, '\n');
  fuzz::check(signed_version_matches(first, second) == signed_version_matches(second, first),
              "version matching is symmetric", version);
  return 0;
}
