// Installer signatures against the minisign tool itself: what it signs, the updater accepts (legacy
// and prehashed, through the cache as well), and what the test signer makes, the tool verifies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "support/installer_files.hpp"
#include "support/run_tool.hpp"
#include "support/temp_home.hpp"
#include "support/test_signer.hpp"
#include "update/installer_cache.hpp"
#include "update/signature.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

// A key pair made by the tool in a fresh folder, without a password.
struct ToolKey {
  // Declared first because the three paths below are built from its root, and members are
  // initialised in declaration order.
  test::TempHome home;
  fs::path pub = home.root() / "test.pub";
  fs::path sec = home.root() / "test.key";
  fs::path installer = home.root() / "setup.bin";
  std::string bytes = "installer from the tool " + std::string(100'000, '\x5a') + "\x00\xff";

  ToolKey() {
    // Throws because a constructor cannot use gtest's ASSERT macros, which return from the
    // function; without a key nothing after this could work.
    if (run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}) != 0)
      throw std::runtime_error("minisign could not make a key (is the tool installed?)");
    test::write_file(installer, bytes);
  }
  // Encodes the whole key file, its comment line included, not just the key inside it.
  std::string public_key() const { return test::base64(test::read_file(pub)); }
  // The tool's signature of the installer as a manifest carries it.
  std::string sign(const std::string& trusted_comment, bool legacy) const {
    // Each format has its own file. A second signature of the same format replaces the file, but
    // the text returned earlier is a copy and stays valid.
    const fs::path sig = home.root() / (legacy ? "legacy.minisig" : "prehashed.minisig");
    std::vector<std::string> args{"minisign",         "-S", "-s",         sec.string(), "-m",
                                  installer.string(), "-x", sig.string(), "-t",         trusted_comment};
    // Without this flag the tool signs a hash of the installer, the prehashed format.
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run_tool(args), 0);
    return test::base64(test::read_file(sig));
  }
};

TEST(MinisignInterop, SignaturesOfTheToolVerify) {
  ToolKey key;
  for (bool legacy : {false, true}) {
    // The trusted comment holds fields separated by tabs; the version field is the one compared
    // with the version asked for.
    const std::string sig = key.sign("timestamp:1700000000\tfile:setup.bin\tversion:1.4.0", legacy);
    EXPECT_TRUE(verify_installer_signature(key.bytes, sig, key.public_key(), "1.4.0", true)) << legacy;
    // A leading v in the version asked for does not count: v1.4.0 matches the signed 1.4.0.
    EXPECT_TRUE(verify_installer_signature(key.bytes, sig, key.public_key(), "v1.4.0", true)) << legacy;
    EXPECT_EQ(verify_installer_signature(key.bytes, sig, key.public_key(), "1.4.1", true).error().kind,
              CacheErrorKind::SignedVersionMismatch);
    // One byte more breaks the signature, even though the version still matches.
    EXPECT_EQ(verify_installer_signature(key.bytes + "!", sig, key.public_key(), "1.4.0", true).error().kind,
              CacheErrorKind::SignatureInvalid);
  }
  // The tool's own default comment names no version.
  const std::string plain = key.sign("timestamp:1700000000\tfile:setup.bin", false);
  EXPECT_TRUE(verify_installer_signature(key.bytes, plain, key.public_key(), "1.4.0", false));
  // The last argument decides here: true demands a signed version, while false accepted the same
  // signature above.
  EXPECT_EQ(verify_installer_signature(key.bytes, plain, key.public_key(), "1.4.0", true).error().kind,
            CacheErrorKind::SignedVersionMissing);
  // Another key pair of the tool does not verify it.
  ToolKey other;
  // With false the absent version cannot be the cause, so the refusal comes from the key alone.
  EXPECT_EQ(verify_installer_signature(key.bytes, plain, other.public_key(), "1.4.0", false).error().kind,
            CacheErrorKind::SignatureInvalid);
}

TEST(MinisignInterop, TheCacheStoresAndReusesAnInstallerTheToolSigned) {
  ToolKey key;
  const fs::path cache = key.home.root() / "local" / "updater-cache";
  const Artifact artifact{"1.4.0", "linux-x86_64", "https://dl.example/setup.bin", key.sign("version:1.4.0", false)};
  ASSERT_TRUE(test::store_installer_bytes(cache, artifact, key.bytes, key.public_key(), true));
  auto loaded = load_cached_installer(cache, artifact, key.public_key(), true);
  // The outer result tells whether the load worked, the inner value whether an installer was
  // found; both must hold before the dereference below.
  ASSERT_TRUE(loaded && loaded.value());
  EXPECT_EQ(test::read_fd(loaded.value()->get()), key.bytes);
}

TEST(MinisignInterop, TheToolVerifiesWhatTheTestSignerMakes) {
  test::TempHome home;
  test::TestSigner signer;
  const std::string bytes = "signed by the test signer";
  test::write_file(home.root() / "setup.bin", bytes);
  test::write_file(home.root() / "test.pub", signer.public_key_file());
  for (bool prehashed : {false, true}) {
    // The tool looks for the signature beside the installer under this name, since the arguments
    // below give no -x.
    test::write_file(home.root() / "setup.bin.minisig", signer.signature_file(bytes, "version:1.4.0", prehashed));
    std::vector<std::string> args{
        "minisign", "-V", "-q", "-p", (home.root() / "test.pub").string(), "-m", (home.root() / "setup.bin").string()};
    EXPECT_EQ(run_tool(args), 0) << prehashed;
    // The changed file must fail, which shows that the exit code of 0 above came from a real
    // check.
    test::write_file(home.root() / "setup.bin", bytes + "!");
    EXPECT_NE(run_tool(args), 0) << prehashed;
    // Puts the signed bytes back, or the prehashed round would verify the altered file and fail.
    test::write_file(home.root() / "setup.bin", bytes);
  }
}

}  // namespace
}  // namespace mirval
