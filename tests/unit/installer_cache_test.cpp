// The installer cache on real files: the record's exact form, pruning by version, loading with its
// hash and signature checks, and storing in the order that survives an interruption.
#include "update/installer_cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <set>
#include <vector>

#include "support/installer_files.hpp"
#include "support/temp_home.hpp"
#include "support/test_signer.hpp"
#include "update/signature.hpp"

namespace mirval {
namespace {

namespace fs = std::filesystem;

// A missing folder gives the same empty set as an empty one, since directory_iterator would throw
// on it. Tests that care about the difference ask for the folder's existence separately.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The two names of a complete cache; with a leftover .part file the set no longer matches.
const std::set<std::string> kFilled{"installer.bin", "installer.json"};

// A cache folder in a temporary home of its own, with its own signing key, so that cases cannot
// affect each other. The home must be declared before the folder, whose initialiser uses it. The
// folder itself is not created here.
struct Cache {
  test::TempHome home;
  fs::path folder = home.root() / "local" / "updater-cache";
  test::TestSigner signer;
  std::string installer = "installer 1.5.0 " + std::string(4096, 'q');

  // The signed comment does not follow the version: artifact("1.6.0") still carries a signature
  // that names 1.5.0. Some tests rely on that mismatch.
  Artifact artifact(const std::string& version = "1.5.0", const std::string& comment = "version:1.5.0") const {
    return Artifact{version, "linux-x86_64", "https://dl.example/setup-" + version,
                    signer.signature(installer, comment)};
  }
  // A filled cache as a store leaves it, written directly.
  void fill(const Metadata& m, const std::string& bytes) const {
    // Goes around the store function and its checks, so a test can place records that a store
    // would refuse.
    fs::create_directories(folder);
    test::write_file(folder / "installer.bin", bytes);
    // The encoder's result is dereferenced unchecked, so the metadata must be valid UTF-8.
    test::write_file(folder / "installer.json", *encode_metadata(m));
  }
  // Only the version in the record varies; the signature still names 1.5.0. That is enough for
  // pruning, which decides by the recorded version.
  void fill_version(const std::string& version) const {
    fill(Metadata{artifact(version), sha256_hex(installer)}, installer);
  }
  std::set<std::string> names() const { return names_in(folder); }
};

CacheErrorKind kind_of(const CacheError& e) { return e.kind; }

TEST(InstallerCache, RecordIsCompactInFieldOrderWithJsonEscapes) {
  const Metadata m{Artifact{"1.5.0", "t\"\\/", "u\b\t\n\f\r\x01\x1f\x7f", "é€"}, "ab"};
  EXPECT_EQ(*encode_metadata(m), R"({"artifact":{"version":"1.5.0","target":"t\"\\/","url":"u\b\t\n\f\r\u0001\u001f)"
                                 "\x7f"
                                 R"(","signature":"é€"},"sha256":"ab"})");
  // Reading back must undo each of those escapes.
  EXPECT_EQ(decode_metadata(*encode_metadata(m)), m);
  // Text that is not valid UTF-8 has no JSON form, so there is no record for it.
  EXPECT_FALSE(encode_metadata(Metadata{Artifact{"1.5.0\xff", "", "", ""}, ""}));
}

TEST(InstallerCache, RecordReadsInAnyOrderOrAsArraysAndRefusesTheRest) {
  const Metadata m{Artifact{"1.5.0", "t", "u", "s"}, "h"};
  // Unknown members are skipped, even when repeated or nested, and white space around the record
  // is allowed. Either level may be an array instead of an object, and then position decides:
  // version, target, url, signature inside, and artifact before hash outside.
  const char* readable[] = {
      R"({"sha256":"h","artifact":{"signature":"s","url":"u","target":"t","version":"1.5.0"}})",
      (R"( {"x":1,"artifact":{"version":"1.5.0","target":"t","url":"u","signature":"s","y":[{}]},"sha256":"h","x":2})"
       "\r\n\t"),
      R"([["1.5.0","t","u","s"],"h"])",
      R"({"artifact":["1.5.0","t","u","s"],"sha256":"h"})",
      R"([{"version":"1.5.0","target":"t","url":"u","signature":"s"},"h"])",
  };
  for (const char* text : readable) EXPECT_EQ(decode_metadata(text), m) << text;
  // Known members must each appear exactly once, with the exact name and a string value, and
  // arrays must have the exact length. Of the two entries with xff, the first is a raw string and
  // so holds an invalid JSON escape, while the second holds the invalid byte itself.
  const std::string unreadable[] = {
      R"({"artifact":{"version":"1.5.0","target":"t","url":"u","signature":"s"}})",
      R"({"artifact":{"version":"1.5.0","target":"t","url":"u","signature":"s"},"sha256":"h","sha256":"h"})",
      R"({"artifact":{"version":"1.5.0","version":"1.5.0","target":"t","url":"u","signature":"s"},"sha256":"h"})",
      R"({"artifact":{"Version":"1.5.0","target":"t","url":"u","signature":"s"},"sha256":"h"})",
      R"({"artifact":{"version":1,"target":"t","url":"u","signature":"s"},"sha256":"h"})",
      R"({"artifact":{"version":"1.5.0","target":"t","url":"u","signature":"s"},"sha256":null})",
      R"([["1.5.0","t","u"],"h"])",
      R"([["1.5.0","t","u","s"],"h",1])",
      R"({"artifact":{"version":"1.5.0","target":"t","url":"u","signature":"s"},"sha256":"h"} x)",
      "\xEF\xBB\xBF"
      R"([["1.5.0","t","u","s"],"h"])",
      R"([["1.5.0","t","u","s\xff"],"h"])",
      "[[\"1.5.0\",\"t\",\"u\",\"s\xff\"],\"h\"]",
      "",
      "\"text\"",
  };
  for (const auto& text : unreadable) EXPECT_FALSE(decode_metadata(text)) << text;
}

TEST(InstallerCache, PruneKeepsOnlyAVersionAfterTheRunningOne) {
  struct Case {
    const char* cached;
    const char* running;
    bool removed;
  };
  // Versions compare by number, then pre-release, then build part. Numeric parts compare as
  // numbers, so beta.11 comes after beta.2, and plain beta comes before beta.2 because it has
  // fewer parts. The build part counts here as well: 1.5.0 comes before 1.5.0+1, so a cached
  // 1.5.0+1 stays when 1.5.0 is running.
  const Case cases[] = {
      {"0.3.6", "0.3.6", true},
      {"0.3.5", "0.3.6", true},
      {"0.3.7", "0.3.6", false},
      {"1.5.0-beta.1", "1.5.0", true},
      {"1.5.0", "1.5.0-beta.1", false},
      {"1.5.0-beta.11", "1.5.0-beta.2", false},
      {"1.5.0-beta", "1.5.0-beta.2", true},
      {"1.5.0+2", "1.5.0+1", false},
      {"1.5.0", "1.5.0+1", true},
      {"1.5.0+1", "1.5.0", false},
      {"1.5.0+01", "1.5.0+1", false},  // equal value: the longer text after
      {"1.5.0+a", "1.5.0+9", false},   // digits before letters
      {"1.5.0+1.a", "1.5.0+1", false},
      // Leading "v"s read as the check reads them.
      {"v0.3.7", "0.3.6", false},
      {"vv0.3.6", "0.3.6", true},
      {"0.3.7", "v0.3.6", false},
  };
  for (const auto& c : cases) {
    Cache cache;
    cache.fill_version(c.cached);
    auto pruned = prune_installer_cache(cache.folder, c.running);
    ASSERT_TRUE(pruned) << c.cached;
    // The value tells whether a cached version was dropped, and the file names below confirm it on
    // disk.
    EXPECT_EQ(pruned.value(), c.removed) << c.cached << " against " << c.running;
    EXPECT_EQ(cache.names(), c.removed ? std::set<std::string>{} : kFilled) << c.cached;
  }
}

TEST(InstallerCache, PruneOutcomesOfMissingAndBrokenRecords) {
  Cache missing_folder;
  // No folder means nothing to prune and nothing to clear. Both calls succeed, and neither creates
  // the folder.
  EXPECT_FALSE(prune_installer_cache(missing_folder.folder, "0.3.6").value());
  EXPECT_TRUE(clear_installer_cache(missing_folder.folder));
  EXPECT_FALSE(fs::exists(missing_folder.folder));

  // Leftovers of a store interrupted between the two renames go.
  Cache interrupted;
  interrupted.fill_version("9.0.0");
  // Leaves installer.bin without its record, next to both part files.
  fs::rename(interrupted.folder / "installer.json", interrupted.folder / "installer.json.part");
  test::write_file(interrupted.folder / "installer.part", "half");
  // The result is false although files are deleted: without a record there is no cached version to
  // report as dropped.
  EXPECT_FALSE(prune_installer_cache(interrupted.folder, "0.3.6").value());
  EXPECT_TRUE(interrupted.names().empty());

  // None of these reads as a version: a capital V, only two numbers, a leading zero, and nothing
  // at all. The record could never be compared, so the cache is emptied and the error is still
  // returned.
  for (const char* no_version : {"V9.0.0", "9.0", "09.0.0", ""}) {
    Cache cache;
    cache.fill_version(no_version);
    auto r = prune_installer_cache(cache.folder, "0.3.6");
    ASSERT_FALSE(r) << no_version;
    EXPECT_EQ(kind_of(r.error()), CacheErrorKind::InvalidMetadata);
    EXPECT_TRUE(cache.names().empty()) << no_version;
  }

  Cache invalid;
  invalid.fill_version("9.0.0");
  // Valid JSON, but without the members of a record; it is treated like a version that cannot be
  // read.
  test::write_file(invalid.folder / "installer.json", "{}");
  EXPECT_EQ(kind_of(prune_installer_cache(invalid.folder, "0.3.6").error()), CacheErrorKind::InvalidMetadata);
  EXPECT_TRUE(invalid.names().empty());

  Cache bad_running;
  bad_running.fill_version("9.0.0");
  // Here the running version is the unreadable one. That says nothing against the cached
  // installer, so the error is the same but the files stay.
  EXPECT_EQ(kind_of(prune_installer_cache(bad_running.folder, "V0.3.6").error()), CacheErrorKind::InvalidMetadata);
  EXPECT_EQ(bad_running.names(), kFilled);

  // A record that cannot be read at all (a folder in its place) removes nothing.
  Cache unreadable;
  fs::create_directories(unreadable.folder / "installer.json");
  test::write_file(unreadable.folder / "installer.bin", "x");
  EXPECT_EQ(kind_of(prune_installer_cache(unreadable.folder, "0.3.6").error()), CacheErrorKind::Io);
  // The set holds names whatever their kind, so the folder called installer.json counts as well.
  EXPECT_EQ(unreadable.names(), kFilled);
}

TEST(InstallerCache, ClearTriesEveryFileAndReportsTheFirstFailure) {
  Cache cache;
  // With something inside it, this folder can be removed neither as a file nor as an empty folder.
  fs::create_directories(cache.folder / "installer.bin" / "inside");  // cannot be unlinked
  for (const char* name : {"installer.json", "installer.part", "installer.json.part"})
    test::write_file(cache.folder / name, "x");
  auto cleared = clear_installer_cache(cache.folder);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(kind_of(cleared.error()), CacheErrorKind::Io);
  // The other three files are gone, so the failure on one did not end the clearing.
  EXPECT_EQ(cache.names(), std::set<std::string>{"installer.bin"});
}

TEST(InstallerCache, LoadReusesOnlyTheWantedVerifiedInstaller) {
  Cache cache;
  // The wanted artifact is also the recorded one, so the first load has nothing to object to.
  const Artifact stored = cache.artifact();
  cache.fill(Metadata{stored, sha256_hex(cache.installer)}, cache.installer);
  const std::string key = cache.signer.public_key();

  auto loaded = load_cached_installer(cache.folder, stored, key, true);
  ASSERT_TRUE(loaded && loaded.value());
  // The result holds an open descriptor, and the installer's bytes are read through it rather than
  // through the path.
  EXPECT_EQ(test::read_fd(loaded.value()->get()), cache.installer);
  EXPECT_EQ(cache.names(), kFilled);

  // Another url and a fresh signature of the same bytes: still reused.
  Artifact moved = stored;
  // The wanted url and signature need not equal the recorded ones. What has to hold is that the
  // cached bytes verify against the wanted signature.
  moved.url = "https://mirror.example/other";
  moved.signature = cache.signer.signature(cache.installer, "version:1.5.0", false);
  EXPECT_TRUE(load_cached_installer(cache.folder, moved, key, true).value());

  // A signature that does not verify empties the cache and is the result.
  Artifact unsigned_for_version = stored;
  // A genuine signature of the same bytes by the same key, but its comment names 1.5.1 while 1.5.0
  // is wanted.
  unsigned_for_version.signature = cache.signer.signature(cache.installer, "version:1.5.1");
  auto refused = load_cached_installer(cache.folder, unsigned_for_version, key, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused.error()), CacheErrorKind::SignedVersionMismatch);
  EXPECT_TRUE(cache.names().empty());
}

TEST(InstallerCache, LoadOutcomes) {
  // Starts from a filled cache and an artifact that matches it; arrange then spoils one of the
  // two. The error and the names left are checked together, because an outcome is defined by both.
  struct Case {
    const char* what;
    std::function<void(Cache&, Artifact&)> arrange;
    std::optional<CacheErrorKind> error;  // none: nothing cached
    std::set<std::string> left;
  };
  // Three kinds of outcome: a cache that does not fit or lacks a file is emptied and counts as
  // nothing cached; damaged contents are emptied too but give an error; and something other than a
  // regular file in place of either one gives Io and is left as it was.
  const Case cases[] = {
      {"another version", [](Cache&, Artifact& w) { w.version = "1.5.1"; }, std::nullopt, {}},
      {"another target", [](Cache&, Artifact& w) { w.target = "linux-aarch64"; }, std::nullopt, {}},
      {"no installer.bin", [](Cache& c, Artifact&) { fs::remove(c.folder / "installer.bin"); }, std::nullopt, {}},
      {"no installer.json", [](Cache& c, Artifact&) { fs::remove(c.folder / "installer.json"); }, std::nullopt, {}},
      {"damaged installer",
       [](Cache& c, Artifact&) { test::write_file(c.folder / "installer.bin", c.installer + "!"); },
       CacheErrorKind::HashMismatch,
       {}},
      {"hash in capitals",
       [](Cache& c, Artifact& w) {
         // The digest is the same value, but the recorded text must be in lower case to match.
         std::string upper = sha256_hex(c.installer);
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         test::write_file(c.folder / "installer.json", *encode_metadata(Metadata{w, upper}));
       },
       CacheErrorKind::HashMismatch,
       {}},
      {"record without sha256",
       [](Cache& c, Artifact&) { test::write_file(c.folder / "installer.json", R"({"artifact":["1.5.0","","",""]})"); },
       CacheErrorKind::InvalidMetadata,
       {}},
      {"installer.bin a folder",
       [](Cache& c, Artifact&) {
         fs::remove(c.folder / "installer.bin");
         fs::create_directory(c.folder / "installer.bin");
       },
       CacheErrorKind::Io, kFilled},
      {"installer.bin a FIFO",
       [](Cache& c, Artifact&) {
         fs::remove(c.folder / "installer.bin");
         // Opening a FIFO for reading normally waits for a writer, and none comes here, so a load
         // that simply opened the file would hang the test.
         ASSERT_EQ(::mkfifo((c.folder / "installer.bin").c_str(), 0600), 0);
       },
       CacheErrorKind::Io, kFilled},
      {"installer.json a link",
       [](Cache& c, Artifact&) {
         // The record behind the link is intact, so it is the link itself that gets refused.
         fs::rename(c.folder / "installer.json", c.home.root() / "record.json");
         fs::create_symlink(c.home.root() / "record.json", c.folder / "installer.json");
       },
       CacheErrorKind::Io, kFilled},
  };
  for (const auto& c : cases) {
    Cache cache;
    Artifact wanted = cache.artifact();
    // The record is written before arrange runs, so a change to the wanted artifact makes it
    // differ from the cached one.
    cache.fill(Metadata{wanted, sha256_hex(cache.installer)}, cache.installer);
    c.arrange(cache, wanted);
    auto loaded = load_cached_installer(cache.folder, wanted, cache.signer.public_key(), false);
    if (c.error) {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(kind_of(loaded.error()), *c.error) << c.what;
    } else {
      ASSERT_TRUE(loaded) << c.what;
      // Success with an empty result is how a load says that nothing usable is cached.
      EXPECT_FALSE(loaded.value()) << c.what;
    }
    EXPECT_EQ(cache.names(), c.left) << c.what;
  }
}

TEST(InstallerCache, StoreFillsTheFolderWithExactlyThePair) {
  Cache cache;
  const Artifact a = cache.artifact();
  ASSERT_TRUE(test::store_installer_bytes(cache.folder, a, cache.installer, cache.signer.public_key(), true));
  EXPECT_EQ(cache.names(), kFilled);
  EXPECT_EQ(test::read_file(cache.folder / "installer.bin"), cache.installer);
  // Compares the exact bytes of the record, so a change in member order or spacing shows up here.
  EXPECT_EQ(test::read_file(cache.folder / "installer.json"),
            R"({"artifact":{"version":"1.5.0","target":"linux-x86_64","url":"https://dl.example/setup-1.5.0",)"
            R"("signature":")" +
                a.signature + R"("},"sha256":")" + sha256_hex(cache.installer) + R"("})");
  // The temporary result lives until the end of the full expression, which keeps the descriptor
  // open while it is read.
  EXPECT_EQ(test::read_fd(load_cached_installer(cache.folder, a, cache.signer.public_key(), true).value()->get()),
            cache.installer);
}

TEST(InstallerCache, AFailedStoreLeavesThePreviousCacheUntouched) {
  Cache cache;
  const Artifact a = cache.artifact();
  ASSERT_TRUE(test::store_installer_bytes(cache.folder, a, cache.installer, cache.signer.public_key(), true));
  // Kept to show later that the refused stores did not rewrite the record.
  const std::string record = test::read_file(cache.folder / "installer.json");

  // The first signature names 1.5.0 for version 1.6.0, and the second names no version at all. The
  // third names the right version but comes from a different key.
  const std::pair<Artifact, CacheErrorKind> refused[] = {
      {cache.artifact("1.6.0"), CacheErrorKind::SignedVersionMismatch},
      {cache.artifact("1.6.0", "timestamp:1"), CacheErrorKind::SignedVersionMissing},
      {Artifact{"1.6.0", "t", "u", test::TestSigner().signature(cache.installer, "version:1.6.0")},
       CacheErrorKind::SignatureInvalid},
  };
  for (const auto& [artifact, kind] : refused) {
    auto stored = test::store_installer_bytes(cache.folder, artifact, cache.installer, cache.signer.public_key(), true);
    ASSERT_FALSE(stored);
    EXPECT_EQ(kind_of(stored.error()), kind);
  }
  // The signature and version are good here, so the refusal comes from the record, which cannot be
  // written with a target that is not valid UTF-8.
  Artifact not_utf8 = cache.artifact();
  not_utf8.target = "\xff";
  EXPECT_EQ(
      kind_of(test::store_installer_bytes(cache.folder, not_utf8, cache.installer, cache.signer.public_key(), true)
                  .error()),
      CacheErrorKind::InvalidMetadata);
  // Exactly the pair remains, so the refused stores left no part files behind either.
  EXPECT_EQ(cache.names(), kFilled);
  EXPECT_EQ(test::read_file(cache.folder / "installer.json"), record);
}

// Every operation on a cache folder that is a link, another account's or open to others fails
// with Io and touches none of the files there or where the link leads.
TEST(InstallerCache, AFolderThatIsNotOursAloneIsNeverWorkedIn) {
  struct Case {
    const char* what;
    std::function<fs::path(Cache&)> arrange;  // the folder whose files must stay
  };
  // Each file holds its own name as its contents, so a later read shows both deletion and
  // overwriting.
  const auto four_files_in = [](const fs::path& folder) {
    fs::create_directories(folder);
    for (const char* name : {"installer.bin", "installer.json", "installer.part", "installer.json.part"})
      test::write_file(folder / name, name);
  };
  std::vector<Case> cases = {
      {"a link to another folder",
       [&](Cache& c) {
         const fs::path elsewhere = c.home.root() / "elsewhere";
         four_files_in(elsewhere);
         fs::create_directories(c.folder.parent_path());
         fs::create_directory_symlink(elsewhere, c.folder);
         // The files at risk are those behind the link, so that is the folder to check.
         return elsewhere;
       }},
      {"a folder others can write",
       [&](Cache& c) {
         four_files_in(c.folder);
         // Set explicitly after creation, because the mode of a new folder depends on the umask.
         fs::permissions(c.folder, fs::perms::all);
         return c.folder;
       }},
      {"a folder its group can write",
       [&](Cache& c) {
         four_files_in(c.folder);
         fs::permissions(c.folder, fs::perms::owner_all | fs::perms::group_all);
         return c.folder;
       }},
  };
  // Giving a folder to another account takes root, so the case is added only then.
  if (::geteuid() == 0)
    cases.push_back({"another account's folder", [&](Cache& c) {
                       four_files_in(c.folder);
                       // ASSERT macros return without a value and cannot be used in a lambda that
                       // returns a path.
                       if (::chown(c.folder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
                       return c.folder;
                     }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cache cache;
    const fs::path kept = c.arrange(cache);
    // The same version as the one given to prune below. The recorded files are no valid cache
    // either, so an operation that got past the folder check would return another error or change
    // the files.
    const Artifact a = cache.artifact("0.3.6");
    const std::string key = cache.signer.public_key();
    const auto io = [](const CacheError& e) { return e.kind == CacheErrorKind::Io; };
    EXPECT_TRUE(io(clear_installer_cache(cache.folder).error()));
    EXPECT_TRUE(io(read_installer_metadata(cache.folder).error()));
    EXPECT_TRUE(io(prune_installer_cache(cache.folder, "0.3.6").error()));
    EXPECT_TRUE(io(load_cached_installer(cache.folder, a, key, true).error()));
    // Opening a download file is refused as well, so no new data is written into such a folder.
    EXPECT_TRUE(io(open_download_file(cache.folder).error()));
    EXPECT_TRUE(io(test::store_installer_bytes(cache.folder, a, cache.installer, key, true).error()));
    EXPECT_EQ(names_in(kept),
              (std::set<std::string>{"installer.bin", "installer.json", "installer.part", "installer.json.part"}));
    for (const auto& name : names_in(kept)) EXPECT_EQ(test::read_file(kept / name), name);
  }

  // A folder of ours that others can only read is used, and private again afterwards.
  Cache readable;
  readable.fill_version("0.3.6");
  // Read and enter for group and others but no write, which is mode 0755.
  fs::permissions(readable.folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  EXPECT_TRUE(prune_installer_cache(readable.folder, "0.3.6").value());
  EXPECT_TRUE(readable.names().empty());
  // Working in the folder also tightens its mode, from 0755 to 0700.
  EXPECT_EQ(fs::status(readable.folder).permissions(), fs::perms::owner_all);

  // A folder the cache makes itself is private from the start, whatever the umask.
  Cache made;
  {
    struct OpenUmask {  // restored however this block is left, so that no later test runs under it
      // umask() returns the previous mask, which the destructor puts back. With a mask of 0 the
      // system takes no permission bits away, so the folder is private only if the code asks for
      // that.
      const mode_t before = ::umask(0);
      ~OpenUmask() { ::umask(before); }
    } open_umask;
    ASSERT_TRUE(
        test::store_installer_bytes(made.folder, made.artifact(), made.installer, made.signer.public_key(), true));
  }
  EXPECT_EQ(fs::status(made.folder).permissions(), fs::perms::owner_all);
}

TEST(InstallerCache, AStoreInterruptedBetweenTheRenamesIsNeverTakenForAFilledCache) {
  Cache cache;
  const Artifact a = cache.artifact();
  ASSERT_TRUE(test::store_installer_bytes(cache.folder, a, cache.installer, cache.signer.public_key(), true));
  // As if the process died after the first rename: the new installer placed, its record still a part.
  fs::rename(cache.folder / "installer.json", cache.folder / "installer.json.part");
  // The installer is in place and would verify, but without installer.json it does not count as
  // cached. The load then removes both installer.bin and the leftover part.
  EXPECT_FALSE(load_cached_installer(cache.folder, a, cache.signer.public_key(), true).value());
  EXPECT_TRUE(cache.names().empty());

  // Folder creation failing (a file where the folder goes) is an I/O error, nothing else happens.
  Cache blocked;
  fs::create_directories(blocked.folder.parent_path());
  // A regular file takes the place of the cache folder itself, so the folder can be neither
  // created nor opened.
  test::write_file(blocked.folder, "not a folder");
  auto stored = test::store_installer_bytes(blocked.folder, blocked.artifact(), blocked.installer,
                                            blocked.signer.public_key(), true);
  ASSERT_FALSE(stored);
  EXPECT_EQ(kind_of(stored.error()), CacheErrorKind::Io);
  // The file in the way keeps its contents; the store does not delete it to make room.
  EXPECT_EQ(test::read_file(blocked.folder), "not a folder");
}

}  // namespace
}  // namespace mirval
