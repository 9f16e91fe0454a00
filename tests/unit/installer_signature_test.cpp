// Installer signatures made by a throw-away libsodium key: legacy and prehashed, the signed
// version rule, and the damaged keys and signature files that must be refused.
#include "update/signature.hpp"

#include <gtest/gtest.h>

#include "support/test_signer.hpp"

namespace mirval {
namespace {

// Signs one fixed payload with throw-away keys and checks how verify_installer_signature answers.
// A call takes the payload, a Base64 signature, a Base64 public key, the expected version and a
// flag that makes a signed version mandatory. The tests go from valid signatures, through the
// version named in the trusted comment, to damaged signature and key text, and finally to
// sha256_hex on its own. Damage must come back as SignatureInvalid; the two version kinds are
// expected only where the signature itself verifies.
const std::string kInstaller = "an installer's bytes\x00\x01\xff and more" + std::string(5000, 'z');

// A success holds no error to read, so it maps to -1, and a case that wrongly verifies fails as an
// ordinary mismatch.
CacheErrorKind kind_of(const CacheResult<Unit>& r) { return r ? static_cast<CacheErrorKind>(-1) : r.error().kind; }

TEST(InstallerSignature, LegacyAndPrehashedSignaturesVerify) {
  test::TestSigner signer;
  for (bool prehashed : {false, true}) {
    const std::string sig = signer.signature(kInstaller, "timestamp:1700000000\tfile:setup.bin", prehashed);
    EXPECT_TRUE(verify_installer_signature(kInstaller, sig, signer.public_key(), "1.4.0", false)) << prehashed;
    // The same signature over other bytes, or checked with another key, does not.
    EXPECT_EQ(kind_of(verify_installer_signature(kInstaller + "x", sig, signer.public_key(), "1.4.0", false)),
              CacheErrorKind::SignatureInvalid);
    test::TestSigner other;
    // The flag is true here although the comment names no version. Getting SignatureInvalid rather
    // than SignedVersionMissing shows that the signature is judged before the version rule.
    EXPECT_EQ(kind_of(verify_installer_signature(kInstaller, sig, other.public_key(), "1.4.0", true)),
              CacheErrorKind::SignatureInvalid);
  }
}

TEST(InstallerSignature, SignedVersionRules) {
  test::TestSigner signer;
  struct Case {
    std::string comment;
    std::string version;
    bool required;
    // Even when no version is required, one that is present has to match.
    std::optional<CacheErrorKind> result;  // none: verified
  };
  // Only a tab-separated field that starts with exactly "version:" counts, and a later one cannot
  // rescue a first that differs. Leading v's are forgiven around a full three-part version, so
  // v1.4.0 matches 1.4.0. Anything else must be equal as text: 1.4 matches 1.4, v1.4 does not, and
  // an empty version matches an empty one. Build metadata takes part, so 1.4.0+7 is not 1.4.0.
  const Case cases[] = {
      {"timestamp:1700000000\tfile:setup.bin\tversion:1.4.0", "1.4.0", true, std::nullopt},
      {"version:v1.4.0", "1.4.0", true, std::nullopt},
      {"version:1.4.0", "v1.4.0", true, std::nullopt},
      {"version:vv1.4.0", "1.4.0", true, std::nullopt},
      {"version:1.4.0-rc.1+b.7", "v1.4.0-rc.1+b.7", true, std::nullopt},
      {"version:1.4.0+7", "1.4.0", true, CacheErrorKind::SignedVersionMismatch},
      {"version:1.4.0-rc.1", "1.4.0", false, CacheErrorKind::SignedVersionMismatch},
      {"version:1.4", "1.4", true, std::nullopt},
      {"version:v1.4", "1.4", true, CacheErrorKind::SignedVersionMismatch},
      {"version: 1.4.0", "1.4.0", true, CacheErrorKind::SignedVersionMismatch},
      {"version:V1.4.0", "1.4.0", true, CacheErrorKind::SignedVersionMismatch},
      {"Version:1.4.0", "1.4.0", false, std::nullopt},
      {"Version:1.4.0", "1.4.0", true, CacheErrorKind::SignedVersionMissing},
      {"version:1.4.0\tversion:2.0.0", "2.0.0", true, CacheErrorKind::SignedVersionMismatch},
      {"", "1.4.0", false, std::nullopt},
      {"", "1.4.0", true, CacheErrorKind::SignedVersionMissing},
      {"file:version:1.4.0", "1.4.0", true, CacheErrorKind::SignedVersionMissing},
      {"version:", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = verify_installer_signature(kInstaller, signer.signature(kInstaller, c.comment), signer.public_key(),
                                              c.version, c.required);
    if (!c.result)
      EXPECT_TRUE(r) << c.comment << " / " << c.version;
    else
      EXPECT_EQ(kind_of(r), *c.result) << c.comment << " / " << c.version;
  }
}

TEST(InstallerSignature, DamagedKeysAndSignatureFilesAreRefused) {
  test::TestSigner signer;
  const std::string comment = "version:1.4.0";
  const std::string file = signer.signature_file(kInstaller, comment);
  const std::string key_file = signer.public_key_file();
  // There are two layers of Base64: the whole signature file is encoded here, while its second and
  // fourth lines carry Base64 of their own. The cases below damage either layer.
  const std::string sig = test::base64(file);
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text closed by a line feed becomes a line, so a count of four also proves that the file
    // ends with one.
    for (auto lf = text.find('\n'); lf != std::string::npos; start = lf + 1, lf = text.find('\n', start))
      lines.push_back(text.substr(start, lf - start));
    return lines;
  };
  const auto l = lines_of(file);
  ASSERT_EQ(l.size(), 4u);
  const auto k = lines_of(key_file);
  // Without padding, find below would return npos and the "padding dropped" case would hand over
  // an intact signature.
  ASSERT_NE(sig.find('='), std::string::npos);

  // CRLF line ends and a file without its final line end are fine.
  const std::string crlf = l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n" + l[3] + "\r\n";
  EXPECT_TRUE(verify_installer_signature(kInstaller, test::base64(crlf), signer.public_key(), "1.4.0", true));
  EXPECT_TRUE(verify_installer_signature(kInstaller, test::base64(file.substr(0, file.size() - 1)),
                                         test::base64(key_file.substr(0, key_file.size() - 1)), "1.4.0", true));

  const std::string bad_signatures[] = {
      sig + "\n",
      sig.substr(0, sig.find('=')),  // padding dropped
      " " + sig,
      sig.substr(0, sig.size() / 2) + "\n" + sig.substr(sig.size() / 2),
      test::base64(l[0] + "\n" + l[1] + "\n" + l[2] + "\n"),                                   // no global signature
      test::base64(l[0] + "\n" + l[1] + " \n" + l[2] + "\n" + l[3] + "\n"),                    // a blank after line 2
      test::base64(l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + l[3] + "\n\n"),                   // an extra line
      test::base64(l[0] + "\n" + l[1] + "\ntrusted comment:" + comment + "\n" + l[3] + "\n"),  // no blank
      test::base64(l[0] + "\n" + l[1] + "\ntrusted comment: version:1.5.0\n" + l[3] + "\n"),   // comment changed
      test::base64(signer.signature_lines("Ex", kInstaller, comment, true)),
      test::base64(signer.signature_lines("Ed", kInstaller, comment, true)),  // prehashed bytes called legacy
      test::base64(signer.signature_lines("ED", kInstaller, comment, false)),
      test::base64(l[0] + "\n" + l[1].substr(0, l[1].size() - 4) + "\n" + l[2] + "\n" + l[3] + "\n"),  // short
      test::base64("\xff" + file),
      "",
  };
  for (const auto& bad : bad_signatures)
    EXPECT_EQ(kind_of(verify_installer_signature(kInstaller, bad, signer.public_key(), "1.4.0", false)),
              CacheErrorKind::SignatureInvalid)
        << bad;

  const std::string key = signer.public_key();
  ASSERT_EQ(key.substr(key.size() - 2), "==");  // the last character then carries four spare bits
  // The "Xd" key has the right length, 2 + 40 = 42 bytes, so only its algorithm letters are wrong.
  // As 42 divides by three, the key line needs no padding and an added "=" is an error. In the
  // last case the spare bits start as zero, so adding one, as from Q to R, sets a spare bit and
  // leaves the decoded bytes the same; a lenient decoder would accept it.
  const std::string bad_keys[] = {
      key + "\n",
      key.substr(0, key.find('=')),
      test::base64(k[0] + "\n"),
      test::base64(k[0] + "\n" + k[1] + "\n\n"),
      test::base64(k[0] + "\n" + k[1] + "=\n"),
      test::base64(k[0] + "\n" + k[1].substr(0, 40) + "\n"),
      test::base64(k[0] + "\n" + test::base64("Xd" + std::string(40, 'a')) + "\n"),
      // The last Base64 character carrying bits beyond the data.
      key.substr(0, key.size() - 3) + static_cast<char>(key[key.size() - 3] + 1) + "==",
  };
  for (const auto& bad : bad_keys)
    EXPECT_EQ(kind_of(verify_installer_signature(kInstaller, sig, bad, "1.4.0", false)),
              CacheErrorKind::SignatureInvalid)
        << bad;
}

TEST(InstallerSignature, Sha256IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes fill exactly 15,625 blocks of 64, so the hash's padding needs a block of its
  // own.
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace mirval
