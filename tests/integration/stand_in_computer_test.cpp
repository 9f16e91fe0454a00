// The stand-in's machine, mode and packing routes: what the page's machine check, This computer
// screen and Pack and move stand on.
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "support/engine_host.hpp"
#include "support/run_tool.hpp"
#include "support/stand_in.hpp"
#include "support/temp_home.hpp"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class StandInComputer : public testing::Test {
 protected:
  void start(const json& scenario) {
    // The new engine is built before the assignment destroys the old one, so a test that restarts
    // resets the pointer first.
    engine_ = std::make_unique<StandInEngine>(home_.root(), scenario);
    engine_->start();
    ASSERT_TRUE(engine_->wait_for_handshake());
  }
  std::pair<long, json> post(const std::string& route, const json& body = json::object()) {
    const HttpReply reply = http_request("POST", engine_->base_url() + route, engine_->token(), body.dump());
    // With exceptions off, a body that is not one JSON value comes back as a discarded value and
    // the test fails on its comparison instead of on a throw.
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }

  // A being with a message that names the person's e-mail address, packed with this password.
  fs::path pack(const std::string& password) {
    start(json::object());
    EXPECT_EQ(post("/birth", {{"name", "Ada"}, {"nature", "calm"}}).first, 200);
    const json turn = {{"text", "write to ada@example.org"}, {"said_id", true}, {"continue_from", nullptr}};
    // Asked without post, since /converse answers with several lines of JSON, which do not parse
    // as one value.
    EXPECT_EQ(http_request("POST", engine_->base_url() + "/converse", engine_->token(), turn.dump()).status, 200);
    const fs::path folder = home_.root() / "packs";
    fs::create_directories(folder);
    // After this the fixture's own copy is closed, so tests that use pack import on another
    // computer or in place of the closed copy.
    const auto [status, reply] = post("/export", {{"password", password}, {"folder", folder.string()}});
    EXPECT_EQ(status, 200) << reply;
    return folder / "Ada.export";
  }

  fs::path db() const { return home_.root() / "being" / "dozize.qov"; }
  // Returns the body as raw text, so that the lines of the answer can be compared byte for byte.
  std::pair<long, std::string> say(const std::string& text) {
    const json turn = {{"text", text}, {"said_id", true}, {"continue_from", nullptr}};
    const HttpReply reply = http_request("POST", engine_->base_url() + "/converse", engine_->token(), turn.dump());
    return {reply.status, reply.body};
  }

  // Declared before the engine, so the engine is destroyed while its folder still exists.
  TempHome home_;
  std::unique_ptr<StandInEngine> engine_;
};

const std::string kMoved = "This being has moved away: this copy is closed.";
const std::string kDamaged = "The package is damaged or incomplete.";

// Another computer's engine, on a fresh home.
class OtherComputer {
 public:
  // ASSERT macros return from the function they stand in, which a constructor does not allow. The
  // outcome is therefore kept, and each test asserts ready() before it asks anything.
  OtherComputer() : engine_(home_.root()) {
    engine_.start();
    ready_ = engine_.wait_for_handshake();
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return engine_.pid(); }
  std::vector<json> requests() const { return engine_.requests(); }
  fs::path db() const { return home_.root() / "being" / "dozize.qov"; }
  void stop() { engine_.kill_group(); }
  std::pair<long, json> post(const std::string& route, const json& body = json::object()) {
    const HttpReply reply = http_request("POST", engine_.base_url() + route, engine_.token(), body.dump());
    return {reply.status, json::parse(reply.body, nullptr, false)};
  }

 private:
  // The engine is built from this home's path, so the home has to come first.
  TempHome home_;
  StandInEngine engine_;
  bool ready_ = false;
};

// Lets the process take at most `more` bytes of memory beyond what it holds now.
bool limit_data(pid_t pid, rlim_t more) {
  // The kernel gives the size in kB, as in "VmData: 50000 kB". Cutting the seven characters of the
  // label leaves the number, and stoul skips the blanks before it and stops at the unit. With 64
  // MiB more the limit becomes 50000 * 1024 + 67108864 = 118308864 bytes.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("VmData:")) continue;
    rlimit limit{};
    // Reads both limits first, so that the call below lowers the soft one and hands the hard one
    // back unchanged.
    if (::prlimit(pid, RLIMIT_DATA, nullptr, &limit) != 0) return false;
    limit.rlim_cur = std::stoul(line.substr(7)) * 1024 + more;
    return ::prlimit(pid, RLIMIT_DATA, &limit, nullptr) == 0;
  }
  // Reached when the process is gone or its status has no such line; callers assert on the result,
  // since without a limit their test would show nothing.
  return false;
}

// The package's being as the bytes it holds, decoded by Python's Base64.
std::string package_being(const fs::path& package) {
  // Written through the binary buffer, because the being is raw bytes and not text. The exit code
  // is dropped, so callers judge by the bytes they get.
  return run_command_output(
             "python3 -c 'import base64, json, sys; "
             "sys.stdout.buffer.write(base64.b64decode(json.load(open(sys.argv[1]))[\"being\"]))' '" +
             package.string() + "'")
      .first;
}

std::string repeat(const std::string& text, int times) {
  std::string repeated;
  for (int i = 0; i < times; ++i) repeated += text;
  return repeated;
}

// What an open package's being holds, as the stand-in reads a being's database.
json package_contents(const fs::path& package, const fs::path& scratch) {
  // The database reader wants a file, so the decoded bytes go to the scratch path first.
  write_file(scratch, package_being(package));
  return being_in(scratch);
}

// A copy of an open package whose database had these statements run on it.
fs::path altered(const fs::path& package, const fs::path& copy, const std::string& sql) {
  // The database is changed in memory and put back, while the other members keep their values.
  // This works on open packages only, as a sealed being is not a database until it is decrypted.
  // The arguments go as a list, so quotes in the SQL arrive as they are. An earlier copy at the
  // same path is overwritten.
  const int code = run_tool({"python3", "-c",
                             "import base64, json, sqlite3, sys; p = json.load(open(sys.argv[1])); "
                             "c = sqlite3.connect(':memory:'); c.deserialize(base64.b64decode(p['being'])); "
                             "c.executescript(sys.argv[2]); p['being'] = base64.b64encode(c.serialize()).decode(); "
                             "open(sys.argv[3], 'w').write(json.dumps(p))",
                             package.string(), sql, copy.string()});
  EXPECT_EQ(code, 0) << sql;
  return copy;
}

TEST_F(StandInComputer, StatusCarriesTheScenariosMachineAndMode) {
  start({{"computer", {{"mode", "gpu"}, {"confirm", true}, {"gpu", "partly"}, {"low_memory", true}}}});
  const json status = post("/status").second;
  EXPECT_EQ(status["machine"]["gpu"], json({{"in_use", true}, {"partly", true}, {"device", "Stand-in Graphics 600"}}));
  EXPECT_EQ(status["machine"]["ram"]["ok"], false);
  EXPECT_EQ(status["mode"]["mode"], "gpu");
  EXPECT_EQ(status["mode"]["confirm"], true);
  EXPECT_EQ(status["mode"]["download_mb"], 5200);

  EXPECT_EQ(post("/mode/confirm").first, 200);
  // The go-ahead is used up by the first confirmation, so the second one is refused.
  EXPECT_EQ(post("/status").second["mode"]["confirm"], false);
  const auto [again, refusal] = post("/mode/confirm");
  EXPECT_EQ(again, 400);
  EXPECT_EQ(refusal["error"], "no download waits for a go-ahead");
  // Null is a choice of its own and is accepted, while an unknown mode is an error.
  EXPECT_EQ(post("/mode/choose", {{"mode", nullptr}}).second, json({{"mode", {{"next_start", nullptr}}}}));
  EXPECT_EQ(post("/mode/choose", {{"mode", "warp"}}).first, 400);
}

TEST_F(StandInComputer, WithoutModesTheKeyIsAbsentAndAModeMayNotWait) {
  start({{"computer", {{"mode", "absent"}}}});
  EXPECT_FALSE(post("/status").second.contains("mode"));

  // This scenario contradicts itself: no mode, yet a download waiting for a go-ahead. The engine
  // must exit before its handshake.
  StandInEngine refused(home_.root(), {{"computer", {{"mode", "null"}, {"confirm", true}}}});
  refused.start();
  EXPECT_FALSE(refused.wait_for_handshake());
  const auto status = refused.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  // The wait status packs the exit code with other bits, so the macro takes the code out.
  EXPECT_EQ(WEXITSTATUS(*status), 2);
}

TEST_F(StandInComputer, PackingCarriesTheBeingAwayAndClosesThisCopyForGood) {
  start(json::object());
  // Having no being is reported ahead of the empty folder in the same request.
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", ""}}).second["error"], "there is no being here yet");
  ASSERT_EQ(post("/birth", {{"name", "Ada"}, {"nature", "calm"}}).first, 200);
  // This is the one episode that the other computer counts after the import.
  ASSERT_EQ(post("/perceive", {{"kind", "text"}, {"text", "A poem"}}).first, 200);
  EXPECT_EQ(post("/export/show").first, 400);
  // A pack that cannot be written leaves the being open, otherwise the real one below would be
  // refused as already moved.
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", "/no/such/folder"}}).first, 400);

  const std::filesystem::path folder = home_.root() / "packs";
  std::filesystem::create_directories(folder);
  const auto [status, reply] = post("/export", {{"password", "pw"}, {"folder", folder.string()}});
  ASSERT_EQ(status, 200) << reply;
  EXPECT_EQ(reply, json({{"path", (folder / "Ada.export").string()}, {"encrypted", true}, {"signed", true}}));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "Ada.export"));
  EXPECT_EQ(post("/status").second["closed"], true);
  EXPECT_EQ(post("/export/show").first, 200);
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", folder.string()}}).second["error"],
            "this being has already moved");

  // Killed and started again, this copy stays closed.
  engine_.reset();
  // A new process on the same home, so it can know that the copy is closed only from what was
  // stored.
  start(json::object());
  EXPECT_EQ(post("/status").second["closed"], true);
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", folder.string()}}).second["error"],
            "this being has already moved");

  // Another computer unpacks the whole being, without its private key.
  TempHome other;
  StandInEngine there(other.root());
  there.start();
  ASSERT_TRUE(there.wait_for_handshake());
  const json body = {{"path", (folder / "Ada.export").string()}, {"password", "pw"}};
  const HttpReply imported = http_request("POST", there.base_url() + "/import", there.token(), body.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const json arrived = json::parse(imported.body);
  EXPECT_EQ(arrived["name"], "Ada");
  EXPECT_EQ(arrived["nature"], "calm");
  EXPECT_EQ(arrived["degradation"], "D1");
  EXPECT_EQ(arrived["memory_brief"], json({{"episodes", 1}}));
  const HttpReply status_there = http_request("POST", there.base_url() + "/status", there.token(), "{}");
  // The arrived copy is open although the one it was packed from is closed.
  EXPECT_EQ(json::parse(status_there.body)["closed"], false);
}

TEST_F(StandInComputer, APackageWithAPasswordIsSealedAndOnlyTheWholePackageWithItsPasswordComesIn) {
  const fs::path package = pack("correct horse");
  const json sealed = json::parse(read_file(package));
  // The format, the name and the two flags stay readable without the password; only the being is
  // encrypted.
  EXPECT_EQ(sealed["format"], "mirval-stand-in-package");
  EXPECT_EQ(sealed["name"], "Ada");
  EXPECT_EQ(sealed["encrypted"], true);
  EXPECT_EQ(sealed["signed"], true);
  EXPECT_EQ(sealed["seal"]["kdf"], "scrypt");
  EXPECT_EQ(sealed["seal"]["cipher"], "AES-256-GCM");
  const std::string being = package_being(package);
  ASSERT_FALSE(being.empty());
  // An SQLite database file begins with these words, so finding them would mean the being was not
  // encrypted.
  EXPECT_FALSE(being.starts_with("SQLite format 3")) << "the being is the plain database";
  EXPECT_EQ(being.find("ada@example.org"), std::string::npos);

  // Changed as a person with an editor would: bytes of the file as the engine wrote it.
  const std::string whole = read_file(package);
  // Replaces the first match in the file's text instead of writing parsed JSON anew, so the other
  // bytes stay just as the engine wrote them. A text that is not found fails the test, which would
  // otherwise try the unchanged package.
  const auto changed = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::string text = whole;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    const fs::path file = home_.root() / name;
    write_file(file, text);
    return file;
  };
  const std::string being_text = sealed["being"];
  // Sixteen characters from the middle of the Base64. The case below swaps the first of them for
  // another valid letter, so the text still decodes to the same length and only the seal can tell
  // the difference.
  const std::string middle = being_text.substr(being_text.size() / 2, 16);
  const fs::path cut = home_.root() / "cut.export";
  write_file(cut, whole.substr(0, whole.size() / 2));
  const fs::path cut_short = home_.root() / "cut-short.export";
  write_file(cut_short, whole.substr(0, 10));
  const std::string wrong = "The password is wrong, or the package was changed.";
  const std::string damaged = "The package is damaged or incomplete.";
  // A seal asking another cost of its key, as only a file from elsewhere does.
  const auto cost = [&](const std::string& name, const std::string& n_r_p) {
    // The engine's own n * r * p is 32768 * 8 = 262144. The cases cross different bounds: p = 9
    // asks 9 times that; n = 131072 with r = 16 asks 8 times, but its 128 * n * r bytes are 256
    // MiB; n = 2, r = 16384, p = 16 asks only twice the work but 32 MiB of key material. With r =
    // 1, scrypt needs n below 65536, so that value is just out.
    return changed(name, R"("n": 32768, "r": 8, "p": 1)", n_r_p);
  };
  // Replaced below by 88 characters of Base64: 84 give 63 bytes and the last four, with one pad
  // sign, give 2 more, which makes 65.
  const std::string salt = sealed["seal"]["salt"];
  // Two errors are kept apart. "Wrong" is the answer when the package could be read but its seal
  // did not open, so a bad password and a changed byte look the same. "Damaged" is the answer when
  // the file is refused for its form or its cost.
  const struct {
    const char* what;
    fs::path file;
    std::string password;
    std::string error;
  } refused[] = {
      {"a wrong password", package, "wrong", wrong},
      {"no password", package, "", "This package is protected by a password."},
      {"a changed byte of the being",
       changed("byte.export", middle, std::string(1, middle[0] == 'A' ? 'B' : 'A') + middle.substr(1)), "correct horse",
       wrong},
      {"another name", changed("name.export", R"("name": "Ada")", R"("name": "Bo")"), "correct horse", wrong},
      {"signed turned off", changed("signed.export", R"("signed": true)", R"("signed": false)"), "correct horse",
       wrong},
      {"another salt", changed("salt.export", R"("salt": ")", R"("salt": "AAAA)"), "correct horse", wrong},
      {"the seal's check cut off",
       changed("short.export", being_text.substr(being_text.size() - 24) + R"("})", R"(AAAA"})"), "correct horse",
       wrong},
      {"unsealed by saying so", changed("plain.export", R"("encrypted": true)", R"("encrypted": false)"),
       "correct horse", damaged},
      // What a reader sees changed, while the members as parsed stay those the seal was made over.
      {"another name first, the sealed one repeated",
       changed("repeated.export", R"({"format")", R"({"name": "Bo", "format")"), "correct horse", damaged},
      {"a blank more", changed("blank.export", R"("name": "Ada")", R"("name":  "Ada")"), "correct horse", wrong},
      {"a letter written as an escape", changed("escape.export", R"("name": "Ada")", R"("name": "\u0041da")"),
       "correct horse", wrong},
      {"a line feed at the end", changed("line.export", whole, whole + "\n"), "correct horse", wrong},
      // Refused before the key is derived: more than about eight times the engine's own cost.
      {"a cost the library refuses", cost("library.export", R"("n": 65536, "r": 1, "p": 1)"), "correct horse", damaged},
      {"nine times the work", cost("work.export", R"("n": 32768, "r": 8, "p": 9)"), "correct horse", damaged},
      {"more memory than allowed, as the library counts it", cost("memory.export", R"("n": 131072, "r": 16, "p": 1)"),
       "correct horse", damaged},
      {"key material a thousand times the engine's", cost("material.export", R"("n": 2, "r": 16384, "p": 16)"),
       "correct horse", damaged},
      {"a salt of 65 bytes", changed("salt-65.export", salt, std::string(84, 'A') + "AAA="), "correct horse", damaged},
      {"the file cut in half", cut, "correct horse", damaged},
      {"the file cut inside its head", cut_short, "correct horse", damaged},
  };
  // One computer takes all the refused files. It must stay without a being after each, or the next
  // import would be refused for that reason instead.
  OtherComputer there;
  ASSERT_TRUE(there.ready());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto [status, reply] = there.post("/import", {{"path", c.file.string()}, {"password", c.password}});
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply, json({{"error", c.error}}));
    EXPECT_EQ(there.post("/status").second["born"], false) << "something was imported";
  }
  // The untouched package still comes in after all the refusals, so it was the changes that were
  // refused and nothing of them stayed behind.
  const auto [status, arrived] = there.post("/import", {{"path", package.string()}, {"password", "correct horse"}});
  ASSERT_EQ(status, 200) << arrived;
  EXPECT_EQ(arrived["name"], "Ada");
  EXPECT_EQ(arrived["memory_brief"], json({{"episodes", 1}}));
  EXPECT_EQ(there.post("/memory/top").second["episodes"][0]["text"], "write to ada@example.org");
}

TEST_F(StandInComputer, APackageWithoutAPasswordStaysTheOpenDatabase) {
  const fs::path package = pack("");
  const json open = json::parse(read_file(package));
  // The open package has no seal member, which a sealed one carries besides these five.
  EXPECT_EQ(open.size(), 5u) << open.dump().substr(0, 300);
  EXPECT_EQ(open["encrypted"], false);
  EXPECT_TRUE(package_being(package).starts_with("SQLite format 3"));
  OtherComputer there;
  ASSERT_TRUE(there.ready());
  // Open or not, a member named twice leaves a reader to guess which one counts.
  const fs::path repeated = home_.root() / "repeated.export";
  std::string text = read_file(package);
  // Puts a second name in front of the first, so the file reads "Bo" and then "Ada". A parser that
  // keeps one of the two would not notice.
  write_file(repeated, text.insert(text.find(R"("name")"), R"("name": "Bo", )"));
  EXPECT_EQ(there.post("/import", {{"path", repeated.string()}, {"password", ""}}),
            std::make_pair(400L, json({{"error", "The package is damaged or incomplete."}})));
  const auto [status, arrived] = there.post("/import", {{"path", package.string()}, {"password", ""}});
  ASSERT_EQ(status, 200) << arrived;
  EXPECT_EQ(arrived["memory_brief"], json({{"episodes", 1}}));
}

TEST_F(StandInComputer, AnyOtherFileBringsOnlyItsName) {
  // Only a file that claims the package format is checked as one. Anything else, even valid JSON
  // of another format, gives a being named after the file without its extension.
  const struct {
    const char* file;
    std::string bytes;
    const char* name;
  } files[] = {
      {"Empty.export", "", "Empty"},
      {"Blank.export", " \n", "Blank"},
      {"Notes.txt", "dear diary", "Notes"},
      {"Other.json", R"({"format": "another"})", "Other"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    const fs::path file = home_.root() / f.file;
    write_file(file, f.bytes);
    // A new computer for each file, since a second import is refused once a being has arrived.
    OtherComputer there;
    ASSERT_TRUE(there.ready());
    // Far less memory than the largest package takes: a small file costs what it holds.
    ASSERT_TRUE(limit_data(there.pid(), 64u << 20));
    const auto [status, arrived] = there.post("/import", {{"path", file.string()}, {"password", ""}});
    EXPECT_EQ(status, 200) << arrived;
    EXPECT_EQ(arrived["name"], f.name);
    EXPECT_EQ(arrived["degradation"], "D1");
  }
}

TEST_F(StandInComputer, TheStatusAnswersWhileTheCostliestPackageAllowedIsOpened) {
  // The same being sealed anew with as much work of scrypt as a package may ask (eight passes), as
  // one from elsewhere may: some seconds of work before it comes in.
  const fs::path package = pack("correct horse");
  const fs::path costly = home_.root() / "costly.export";
  // Opens the package with the engine's own modules, raises the passes to the most allowed and
  // seals the same members again. With n = 32768 and r = 8 one pass is 262144 units of work, and
  // the limit divided by that gives the 8 checked below. The script goes to the shell in single
  // quotes, so it uses double quotes inside.
  const std::string reseal =
      "import json, sys; from engine.api import package, seal; image = package.open_package(sys.argv[1], sys.argv[2]); "
      "seal.COST = dict(seal.COST, p=seal.MAX_WORK // (seal.COST[\"n\"] * seal.COST[\"r\"])); "
      "members = {k: v for k, v in json.load(open(sys.argv[1])).items() if k not in (\"being\", \"seal\")}; "
      "package.write_package(sys.argv[3], seal.seal(members, image, sys.argv[2]))";
  const auto [out, code] =
      run_command_output("PYTHONPATH='" + std::string(MIRVAL_STAND_IN_DIR) + "' python3 -B -c '" + reseal + "' '" +
                         package.string() + "' 'correct horse' '" + costly.string() + "'");
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(json::parse(read_file(costly))["seal"]["p"], 8);

  OtherComputer there;
  ASSERT_TRUE(there.ready());
  // Written by the import's thread and read by the test while that thread runs, so it is atomic.
  // The imported pair is a plain value and is read only after the join.
  std::atomic<bool> answered = false;
  std::pair<long, json> imported;
  // From here to the join only EXPECT is used: an ASSERT would return early and destroy a thread
  // that can still be joined, which ends the whole process.
  std::thread import([&] {
    imported = there.post("/import", {{"path", costly.string()}, {"password", "correct horse"}});
    answered = true;
  });
  const auto import_began = [&] {
    for (const json& r : there.requests())
      if (r["path"] == "/import") return true;
    return false;
  };
  // Waits until the engine has recorded the import, otherwise the status calls could all be
  // answered before it began.
  EXPECT_TRUE(eventually(import_began));
  // Asked again and again while the key is derived: an engine that holds the being through it
  // answers only once the being has come in.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto [status, reply] = there.post("/status");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply["born"], false) << "the status waited for the import";
  }
  // Checked before the join. Had the import already finished, the five answers above would prove
  // nothing about a busy engine.
  EXPECT_FALSE(answered) << "the import was not at work while the status was asked";
  import.join();
  EXPECT_EQ(imported.first, 200) << imported.second;
  EXPECT_EQ(imported.second["name"], "Ada");
}

TEST_F(StandInComputer, AFileTooLargeForAPackageIsNeverLoaded) {
  // The first file claims the package format and is refused. The second does not, so it comes in
  // by its name alone, as small files do.
  const struct {
    const char* file;
    std::string head;
    long status;
    json reply;  // or the name the import brings
  } files[] = {
      {"Ada.export",
       R"({"format": "mirval-stand-in-package", "name": "Ada", "being": ")",
       400,
       {{"error", "The package is damaged or incomplete."}}},
      {"Film.mkv", "\x1a\x45\xdf\xa3", 200, "Film"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    // 300 MiB, and all but the head a hole: no disk is spent on it.
    const fs::path file = home_.root() / f.file;
    write_file(file, f.head);
    // Growing the file leaves its head in place, and the added part reads as zero bytes.
    fs::resize_file(file, 300u << 20);
    OtherComputer there;
    ASSERT_TRUE(there.ready());
    // The engine may take 64 MiB more than it has: far less than the file.
    ASSERT_TRUE(limit_data(there.pid(), 64u << 20));
    const auto [status, reply] = there.post("/import", {{"path", file.string()}, {"password", ""}});
    EXPECT_EQ(status, f.status) << reply;
    // The status tells which meaning the reply column has: a name on success, the whole error
    // object otherwise.
    if (f.status == 200)
      EXPECT_EQ(reply["name"], f.reply);
    else
      EXPECT_EQ(reply, f.reply);
  }
}

TEST_F(StandInComputer, AMovedCopyAnswersWhatItWasAndChangesNothing) {
  // The sample memories give the test something to forget and invalidate: episode 101 and the fact
  // f1 in the requests below.
  start({{"sample_memories", true}});
  ASSERT_EQ(post("/birth", {{"name", "Ada"}, {"nature", "calm"}}).first, 200);
  const json turn = {{"text", "keep this"}, {"said_id", true}, {"continue_from", nullptr}};
  ASSERT_EQ(http_request("POST", engine_->base_url() + "/converse", engine_->token(), turn.dump()).status, 200);
  ASSERT_EQ(post("/continuity/keep", {{"episode_id", 1}}).first, 200);
  ASSERT_EQ(post("/export", {{"password", ""}, {"folder", home_.root().string()}}).first, 200);
  // Taken after the pack, so it is the closed copy that is compared with itself.
  const json before = post("/memory/top").second;
  // Only a package brings a being back in place of its closed copy.
  const fs::path notes = home_.root() / "Notes.txt";
  write_file(notes, "dear diary");

  const std::string moved = "This being has moved away: this copy is closed.";
  // Requests that would change something if the copy were open. Each must be refused with the same
  // sentence, whatever the route.
  const struct {
    const char* route;
    json body;
  } changes[] = {
      {"/perceive", {{"kind", "text"}, {"text", "Give to memory"}}},
      {"/birth", {{"name", "Bo"}, {"nature", "calm"}}},
      {"/import", {{"path", notes.string()}, {"password", ""}}},
      {"/conversation/new", json::object()},
      {"/memory/forget", {{"episode_id", 101}}},
      {"/profile/f1/invalidate", json::object()},
      {"/settings", {{"key", "idle_minutes"}, {"value", 45}}},
      {"/settings", {{"key", "profile"}, {"value", "off"}}},
      {"/secrets", {{"name", "gpt_api_key"}, {"value", "sk-1"}}},
      {"/egress", {{"host", "gpt.stand-in.invalid"}, {"allow", true}}},
      {"/brains/manual", {{"brain", "local"}}},
      {"/continuity/keep", {{"episode_id", 1}}},
      {"/continuity/done", {{"episode_id", 1}}},
      {"/continuity/strike", {{"episode_id", 1}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
    const auto [status, reply] = post(c.route, c.body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(reply, json({{"error", moved}}));
  }
  // The conversation tells of the move inside its answer, as an error line and then a done line
  // with the same code.
  const HttpReply said = http_request("POST", engine_->base_url() + "/converse", engine_->token(), turn.dump());
  EXPECT_EQ(said.body, "{\"t\":\"error\",\"code\":\"moved\",\"message\":\"" + moved +
                           "\"}\n{\"t\":\"done\",\"error\":\"moved\"}\n");

  // What it was is still there to read.
  EXPECT_EQ(post("/memory/top").second, before);
  // Three sample memories and the one message said before the pack.
  EXPECT_EQ(post("/status").second["memory_brief"], json({{"episodes", 4}}));
  EXPECT_EQ(post("/profile").second["count"], 2);
  // Still 20, so the 45 sent above was not stored.
  EXPECT_EQ(post("/settings").second["settings"]["idle_minutes"]["value"], 20);
  EXPECT_EQ(post("/continuity").second["item"]["text"], "keep this");
  EXPECT_EQ(post("/brains").second["brains"][1]["has_key"], false);
  // Going on from a kept item is allowed on a closed copy, unlike keeping, finishing or striking
  // one.
  EXPECT_EQ(post("/continuity/continue", {{"episode_id", 1}}).first, 200);
}

TEST_F(StandInComputer, AChangeDuringAPackIsRefusedOrInThePackageNeverOnlyInTheClosedCopy) {
  const fs::path go = home_.root() / "go";
  // The engine holds a pack until this file exists, so the test decides when one ends: the file is
  // there for the pack that fails, removed before the second one and written again to let it
  // finish.
  start({{"sample_memories", true}, {"export", {{"hold_until", go.string()}}}});
  ASSERT_EQ(post("/birth", {{"name", "Ada"}, {"nature", "calm"}}).first, 200);
  ASSERT_EQ(say("keep this").first, 200);

  // A pack that fails leaves the being here and open to change.
  const fs::path taken = home_.root() / "taken", folder = home_.root() / "packs";
  fs::create_directories(taken);
  fs::create_directories(folder);
  // A file of that name already in the folder makes the pack fail instead of being overwritten.
  write_file(taken / "Ada.export", "someone else's");
  write_file(go, "");
  EXPECT_EQ(post("/export", {{"password", ""}, {"folder", taken.string()}}).first, 400);
  EXPECT_EQ(post("/status").second["closed"], false);
  EXPECT_EQ(post("/perceive", {{"kind", "text"}, {"text", "after the failed pack"}}).first, 200);
  fs::remove(go);

  // The pack waits after it took the being; whatever was accepted until then must be in it.
  std::pair<long, json> packed;
  std::thread pack([&] { packed = post("/export", {{"password", ""}, {"folder", folder.string()}}); });
  int probes = 0;
  // Sends one memory after another until the first is refused, which marks the moment the pack
  // took the being. All the probes but the last were accepted, and the count at the end relies on
  // that.
  EXPECT_TRUE(eventually([&] {
    const auto [status, reply] = post("/perceive", {{"kind", "text"}, {"text", "probe " + std::to_string(++probes)}});
    return status == 400 && reply == json({{"error", kMoved}});
  })) << "changes were still taken while the pack held the being";

  const struct {
    const char* route;
    json body;
  } changes[] = {
      {"/memory/forget", {{"episode_id", 101}}},
      {"/settings", {{"key", "profile"}, {"value", "off"}}},
      {"/settings", {{"key", "idle_minutes"}, {"value", 45}}},
      {"/profile/f1/invalidate", json::object()},
      {"/continuity/keep", {{"episode_id", 1}}},
      {"/conversation/new", json::object()},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body.dump());
    // Compares status and text together, so a request refused for another reason would not pass.
    EXPECT_EQ(post(c.route, c.body), std::make_pair(400L, json({{"error", kMoved}})));
  }
  EXPECT_EQ(say("typed during the pack").second, "{\"t\":\"error\",\"code\":\"moved\",\"message\":\"" + kMoved +
                                                     "\"}\n{\"t\":\"done\",\"error\":\"moved\"}\n");
  // The status keeps answering while the pack is at work.
  EXPECT_EQ(post("/status").second["closed"], false);
  write_file(go, "");
  pack.join();
  ASSERT_EQ(packed.first, 200) << packed.second;
  EXPECT_EQ(post("/status").second["closed"], true);

  // The copy left behind holds what the package holds, and where it went.
  json closed = being_in(db());
  const json carried = package_contents(folder / "Ada.export", home_.root() / "carried.qov");
  EXPECT_EQ(closed["settings"]["moved_to"], (folder / "Ada.export").string());
  // The destination is the one difference allowed between the two, so it is taken out before they
  // are compared whole.
  closed["settings"].erase("moved_to");
  EXPECT_EQ(carried, closed);
  EXPECT_EQ(carried["said"], json({"keep this"}));
  // Three samples, "keep this", the memory given after the failed pack, and the accepted probes.
  // If the third probe was the refused one, that is 3 + 1 + 1 + 2 = 7.
  EXPECT_EQ(carried["memories"].size(), 3u + 1u + 1u + static_cast<size_t>(probes - 1)) << carried["memories"];
}

TEST_F(StandInComputer, APackagesFileNameStaysInTheChosenFolderWhateverTheBeingIsCalled) {
  // A slash, a NUL or a control character becomes an underscore, and so do the dots of a name that
  // is only "." or "..". A file name may have 255 bytes, and ".export" takes 7, which leaves 248.
  // In the last case "b" and 123 letters of two bytes make 247; one letter more would make 249.
  const struct {
    const char* what;
    std::string name;
    std::string file;
  } names[] = {
      {"a way up", "../escaped", ".._escaped.export"},
      {"an absolute path", "/tmp/elsewhere/Ada", "_tmp_elsewhere_Ada.export"},
      {"the folder itself", ".", "_.export"},
      {"the folder above", "..", "__.export"},
      {"a NUL", std::string("Ada\0Bo", 6), "Ada_Bo.export"},
      {"control characters", "Ada\nBo\x7f", "Ada_Bo_.export"},
      {"300 letters", std::string(300, 'a'), std::string(248, 'a') + ".export"},
      // 301 bytes: the name is cut to whole letters within the 248 bytes left beside the suffix.
      {"two-byte letters", "b" + repeat("\xc3\xa9", 150), "b" + repeat("\xc3\xa9", 123) + ".export"},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(c.what);
    // Each name needs its own computer, because packing closes the being.
    OtherComputer there;
    ASSERT_TRUE(there.ready());
    ASSERT_EQ(there.post("/birth", {{"name", c.name}, {"nature", "calm"}}).first, 200);
    const fs::path folder = home_.root() / "packs";
    fs::remove_all(folder);
    // The pack goes one level down, so a name that climbed a single step would land in the outer
    // folder, where the listing below finds it.
    fs::create_directories(folder / "inner");
    const auto [status, reply] = there.post("/export", {{"password", ""}, {"folder", (folder / "inner").string()}});
    ASSERT_EQ(status, 200) << reply;
    EXPECT_EQ(reply["path"], (folder / "inner" / c.file).string());
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) written.push_back(entry.path());
    // Exactly the folder and one file: the iterator gives a folder before what is in it, so the
    // order is fixed.
    EXPECT_EQ(written, std::vector<fs::path>({folder / "inner", folder / "inner" / c.file}));
    // The being keeps its name, in the package too.
    EXPECT_EQ(there.post("/status").second["name"], c.name);
    EXPECT_EQ(json::parse(read_file(folder / "inner" / c.file))["name"], c.name);
  }
}

// A package from elsewhere is checked whole before it comes in: one that fails leaves the install
// as it was, on a new computer as in place of a closed copy, and the next import still works.
TEST_F(StandInComputer, APackageThatFailsAnyCheckLeavesTheInstallAsItWas) {
  // Packing closes the fixture's copy, which then serves as the second install below.
  const fs::path package = pack("");
  const fs::path notes = home_.root() / "Notes.txt";
  write_file(notes, "dear diary");
  OtherComputer there;
  ASSERT_TRUE(there.ready());
  ASSERT_EQ(there.post("/status").first, 200);  // its database is laid out
  // The shared list of schema changes, with two more whose tables are sound but whose content is
  // not fit to come in.
  std::vector<SchemaChange> changes = schema_changes();
  changes.push_back({"no being born in it", "DELETE FROM being"});
  // Settings are stored as JSON, so the path has double quotes inside the SQL string.
  changes.push_back(
      {"already moved on", "INSERT INTO settings (key, value) VALUES ('moved_to', '\"/elsewhere/Ada.export\"')"});
  // Reaches both installs through one kind of function, so a new computer and a closed copy go
  // through the same checks.
  const struct {
    const char* where;
    fs::path db;
    std::function<std::pair<long, json>(const std::string&, const json&)> post;
  } installs[] = {
      {"a new computer", there.db(), [&](const std::string& r, const json& b) { return there.post(r, b); }},
      {"the closed copy", db(), [&](const std::string& r, const json& b) { return post(r, b); }},
  };
  for (const auto& c : changes) {
    const fs::path copy = altered(package, home_.root() / "altered.export", c.sql);
    for (const auto& install : installs) {
      SCOPED_TRACE(std::string(c.what) + " on " + install.where);
      // The raw bytes of the database file, so that even a write which shows in no answer would be
      // noticed.
      const std::string before = read_file(install.db);
      EXPECT_EQ(install.post("/import", {{"path", copy.string()}, {"password", ""}}),
                std::make_pair(400L, json({{"error", kDamaged}})));
      // Compared inside EXPECT_TRUE, so a failure does not print two whole databases.
      EXPECT_TRUE(read_file(install.db) == before) << "the install changed";
    }
  }
  EXPECT_EQ(there.post("/status").second["born"], false);
  EXPECT_EQ(post("/status").second["closed"], true);

  // The same two installs now take the unaltered package, and the import opens the closed copy
  // again.
  for (const auto& install : installs) {
    SCOPED_TRACE(install.where);
    const auto [status, arrived] = install.post("/import", {{"path", package.string()}, {"password", ""}});
    ASSERT_EQ(status, 200) << arrived;
    EXPECT_EQ(arrived["name"], "Ada");
    EXPECT_EQ(arrived["degradation"], "D1");
    EXPECT_EQ(arrived["memory_brief"], json({{"episodes", 1}}));
    EXPECT_EQ(install.post("/status", json::object()).second["closed"], false);
    EXPECT_EQ(install.post("/perceive", {{"kind", "text"}, {"text", "back again"}}).first, 200);
  }
  // Once the being is here, no package takes its place.
  EXPECT_EQ(post("/import", {{"path", package.string()}, {"password", ""}}).second["error"],
            "a being already lives on this computer");
  // The message packed with the being and the "back again" given after the import; the refused
  // package added nothing.
  EXPECT_EQ(post("/memory/top").second["episodes"].size(), 2u);
}

}  // namespace
}  // namespace mirval::test
