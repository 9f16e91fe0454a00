// The stand-in engine is the rig every engine test stands on: prove it speaks the engine's surface.
#include "support/stand_in.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>

#include "support/engine_host.hpp"
#include "support/run_tool.hpp"
#include "support/temp_home.hpp"

namespace mirval::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One engine after another on the same being folder, as the shell starts them.
class StandInBeing : public testing::Test {
 protected:
  void start(const json& scenario = json::object()) {
    stop();
    engine_ = std::make_unique<StandInEngine>(home_.root(), scenario);
    engine_->start();
    ASSERT_TRUE(engine_->wait_for_handshake());
  }
  void stop() {
    if (!engine_) return;
    http_request("POST", engine_->base_url() + "/shutdown", engine_->token(), "{}");
    engine_->wait_exit(10s);
    engine_.reset();
  }
  json post(const std::string& route, const json& body = json::object()) {
    const HttpReply reply = http_request("POST", engine_->base_url() + route, engine_->token(), body.dump());
    return json::parse(reply.body, nullptr, false);
  }
  // One turn; the stored id of the person's message.
  json say(const std::string& text) {
    const json body = {{"text", text}, {"said_id", true}, {"continue_from", nullptr}};
    const HttpReply reply = http_request("POST", engine_->base_url() + "/converse", engine_->token(), body.dump());
    const std::string done = reply.body.substr(reply.body.rfind("{\"t\":\"done\""));
    return json::parse(done, nullptr, false).value("said", json());
  }
  // A being action run as the shell runs it, while no engine serves: its answer line and exit code.
  std::pair<json, int> action(const std::string& name, const fs::path& file) {
    const std::string command = "'" + stand_in_launcher().string() + "' --being-backup-action " + name +
                                " --backup-file '" + file.string() + "' --app-version 1.0.0 --db 'sqlite://" +
                                db().string() + "' </dev/null 2>/dev/null";
    const auto [out, code] = run_command_output(command);
    const auto last = out.find_last_of('\n', out.size() - 2);
    return {json::parse(out.substr(last == std::string::npos ? 0 : last + 1), nullptr, false), code};
  }
  fs::path db() const { return home_.root() / "being" / "dozize.qov"; }
  // A being born as Ada that has said `text`, with its engine stopped again.
  void born_and_stopped(const std::string& text) {
    start();
    post("/birth", {{"name", "Ada"}, {"nature", "calm"}});
    say(text);
    stop();
  }
  fs::path backup_file() const { return home_.root() / "ada.qov.export"; }

  TempHome home_;
  std::unique_ptr<StandInEngine> engine_;
};

TEST_F(StandInBeing, TheBeingAndWhatThePersonMadeOutlastTheEngine) {
  start();
  // A newborn has nothing to remember yet and nobody to greet again.
  ASSERT_EQ(post("/birth", {{"name", " Ada "}, {"nature", "calm"}})["name"], "Ada");
  EXPECT_EQ(post("/memory/top")["episodes"], json::array());
  EXPECT_EQ(post("/profile")["items"], json::array());
  EXPECT_EQ(post("/continuity")["greet"], false);
  EXPECT_EQ(say("Hello there"), 1);
  EXPECT_EQ(say("I like rivers"), 2);
  EXPECT_EQ(post("/perceive", {{"kind", "text"}, {"text", "A poem"}}), json({{"ok", true}}));
  EXPECT_EQ(post("/continuity/keep", {{"episode_id", 2}})["item"]["text"], "I like rivers");
  EXPECT_EQ(post("/settings", {{"key", "idle_minutes"}, {"value", 45}})["settings"]["idle_minutes"]["value"], 45);
  EXPECT_EQ(post("/settings", {{"key", "profile"}, {"value", "off"}}), json({{"ok", true}}));
  EXPECT_EQ(post("/secrets", {{"name", "gpt_api_key"}, {"value", "sk-1"}}), json({{"ok", true}}));

  start();
  const json status = post("/status");
  EXPECT_EQ(status["born"], true);
  EXPECT_EQ(status["name"], "Ada");
  EXPECT_EQ(status["nature"], "calm");
  EXPECT_EQ(status["memory_brief"], json({{"episodes", 3}}));
  EXPECT_EQ(post("/birth", {{"name", "Bo"}, {"nature", "calm"}})["error"], "a being already lives on this computer");
  const json continuity = post("/continuity");
  EXPECT_EQ(continuity["greet"], true);
  EXPECT_EQ(continuity["greeting"], "Good to see you again.");
  EXPECT_EQ(continuity["item"]["episode_id"], 2);
  // The greeting names the day of the last conversation, the day the kept message was said.
  EXPECT_EQ(continuity["last_date"], continuity["item"]["date"]);
  EXPECT_NE(continuity["last_date"], "2026-03-01");
  EXPECT_EQ(post("/settings")["settings"]["idle_minutes"]["value"], 45);
  EXPECT_EQ(post("/profile")["enabled"], false);
  EXPECT_EQ(post("/brains")["brains"][1]["has_key"], true);
  const json top = post("/memory/top");
  std::vector<std::string> memories;
  for (const auto& e : top["episodes"]) memories.push_back(e["text"]);
  EXPECT_EQ(memories, (std::vector<std::string>{"A poem", "I like rivers", "Hello there"}));
  EXPECT_EQ(say("Still here?"), 3);
  stop();
  EXPECT_EQ(being_in(db())["said"], json({"Hello there", "I like rivers", "Still here?"}));
  // The key itself is never written down, only that there is one.
  EXPECT_EQ(read_file(db()).find("sk-1"), std::string::npos);
}

TEST_F(StandInBeing, SampleMemoriesComeOnlyWithTheScenarioThatAsksForThem) {
  start({{"sample_memories", true}});
  EXPECT_EQ(post("/memory/top")["episodes"][0]["text"], "You told me about the walk along the river.");
  EXPECT_EQ(post("/profile")["items"].size(), 2u);
  EXPECT_EQ(post("/continuity")["last_date"], "2026-03-01");
}

TEST_F(StandInBeing, ADatabaseThatIsNoBeingKeepsTheEngineFromStarting) {
  write_file(db(), "not a database at all");
  StandInEngine engine(home_.root());
  engine.start();
  EXPECT_FALSE(engine.wait_for_handshake(10s));
  const auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_EQ(read_file(db()), "not a database at all");
}

TEST_F(StandInBeing, ABackupIsARealCopyThatVerifyKnowsAndRestoreBringsBack) {
  born_and_stopped("before the backup");
  const fs::path backup = backup_file();
  ASSERT_EQ(action("backup", backup), std::make_pair(json{{"ok", true}, {"path", backup.string()}}, 0));
  start();
  say("after the backup");
  stop();

  const std::string whole = read_file(backup);
  const fs::path truncated = home_.root() / "truncated", text = home_.root() / "text", empty = home_.root() / "empty",
                 foreign = home_.root() / "foreign.db";
  write_file(truncated, whole.substr(0, whole.size() / 2));
  write_file(text, "{\"format\":\"mirval-stand-in-being-backup\",\"being\":null}\n");
  write_file(empty, "");
  ASSERT_EQ(run_command_output("python3 -c \"import sqlite3; sqlite3.connect('" + foreign.string() +
                               "').execute('CREATE TABLE being (x)')\"")
                .second,
            0);
  const json refused = {{"error", "This file is not a MIRVAL being backup."}, {"restart_allowed", true}};
  const struct {
    const char* what;
    fs::path file;
    bool good;
  } files[] = {
      {"a backup", backup, true},
      {"a backup cut in half", truncated, false},
      {"a file that is no database", text, false},
      {"an empty file", empty, false},
      {"another program's database", foreign, false},
      {"no file at all", home_.root() / "missing", false},
  };
  for (const auto& c : files) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(action("verify", c.file), c.good ? std::make_pair(json{{"ok", true}}, 0) : std::make_pair(refused, 1));
  }
  // A restore checks first: a bad file changes nothing.
  const std::string current = read_file(db());
  EXPECT_EQ(action("restore", truncated), std::make_pair(refused, 1));
  EXPECT_EQ(read_file(db()), current);
  EXPECT_FALSE(fs::exists(home_.root() / "being-before-restore"));

  const fs::path safety = home_.root() / "being-before-restore";
  ASSERT_EQ(action("restore", backup), std::make_pair(json{{"ok", true}, {"safety_copy", safety.string()}}, 0));
  EXPECT_EQ(being_in(db())["said"], json({"before the backup"}));
  EXPECT_EQ(being_in(safety / "dozize.qov")["said"], json({"before the backup", "after the backup"}));
  start();
  EXPECT_EQ(post("/status")["name"], "Ada");
  EXPECT_EQ(say("after the restore"), 2);
}

// A backup is the engine's own database or none: a trigger it brings would act on the being from
// then on, and a table laid out otherwise would fail every read after the restore.
TEST_F(StandInBeing, ABackupLaidOutOtherwiseIsRefusedBeforeAnythingIsReplaced) {
  born_and_stopped("before the backup");
  const fs::path backup = backup_file();
  ASSERT_EQ(action("backup", backup).second, 0);
  const std::string current = read_file(db());
  const json refused = {{"error", "This file is not a MIRVAL being backup."}, {"restart_allowed", true}};
  for (const auto& c : schema_changes()) {
    SCOPED_TRACE(c.what);
    const fs::path changed = home_.root() / "changed.qov";
    fs::remove(changed);
    ASSERT_EQ(run_tool({"python3", "-c",
                        "import shutil, sqlite3, sys; shutil.copyfile(sys.argv[1], sys.argv[3]); "
                        "c = sqlite3.connect(sys.argv[3]); c.executescript(sys.argv[2]); c.close()",
                        backup.string(), c.sql, changed.string()}),
              0);
    EXPECT_EQ(action("verify", changed), std::make_pair(refused, 1));
    EXPECT_EQ(action("restore", changed), std::make_pair(refused, 1));
    EXPECT_TRUE(read_file(db()) == current) << "the being was replaced";
    EXPECT_FALSE(fs::exists(home_.root() / "being-before-restore"));
  }
  EXPECT_EQ(action("verify", backup), std::make_pair(json{{"ok", true}}, 0));
}

TEST_F(StandInBeing, TheBeingsFilesAndFoldersAreThePersonsAlone) {
  born_and_stopped("a secret of mine");
  const fs::path backup = backup_file();
  ASSERT_EQ(action("backup", backup).second, 0);
  ASSERT_EQ(action("restore", backup).second, 0);
  const fs::path safety = home_.root() / "being-before-restore";
  const struct {
    fs::path path;
    mode_t mode;
  } made[] = {
      {db().parent_path(), 0700}, {db(), 0600}, {backup, 0600}, {safety, 0700}, {safety / "dozize.qov", 0600},
  };
  for (const auto& m : made) {
    SCOPED_TRACE(m.path.string());
    struct stat st {};
    ASSERT_EQ(::stat(m.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, m.mode);
  }
}

TEST_F(StandInBeing, AChangeThatCannotBeWrittenIsTheEnginesErrorNamingTheCause) {
  engine_ = std::make_unique<StandInEngine>(home_.root(), json{{"sample_memories", true}});
  // Its record is not needed here, and that file would hit the limit below too.
  fs::create_symlink("/dev/null", engine_->record_path());
  engine_->start();
  ASSERT_TRUE(engine_->wait_for_handshake());
  post("/birth", {{"name", "Ada"}, {"nature", "calm"}});
  EXPECT_EQ(say("still written"), 1);
  const HttpReply before = http_request("POST", engine_->base_url() + "/status", engine_->token(), "{}");
  // From now on the engine may write no byte to any file, as on a full disk.
  const rlimit none{0, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(engine_->pid(), RLIMIT_FSIZE, &none, nullptr), 0);

  const std::string error = "The being could not be saved: File too large";
  const struct {
    const char* route;
    json body;
  } changes[] = {
      {"/perceive", {{"kind", "text"}, {"text", "Give to memory"}}},
      {"/memory/forget", {{"episode_id", 101}}},
      {"/profile/f1/invalidate", json::object()},
      {"/settings", {{"key", "idle_minutes"}, {"value", 45}}},
      {"/secrets", {{"name", "gpt_api_key"}, {"value", "sk-1"}}},
      {"/continuity/keep", {{"episode_id", 1}}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.route);
    const HttpReply reply = http_request("POST", engine_->base_url() + c.route, engine_->token(), c.body.dump());
    EXPECT_EQ(reply.error, "");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(json::parse(reply.body, nullptr, false), json({{"error", error}}));
  }
  const json turn = {{"text", "lost"}, {"said_id", true}, {"continue_from", nullptr}};
  const HttpReply said = http_request("POST", engine_->base_url() + "/converse", engine_->token(), turn.dump());
  EXPECT_EQ(said.error, "");
  EXPECT_EQ(said.body, "{\"t\":\"error\",\"code\":\"not_saved\",\"message\":\"" + error +
                           "\"}\n{\"t\":\"done\",\"error\":\"not_saved\"}\n");
  // Reading goes on, and nothing of the failed changes was kept.
  const HttpReply after = http_request("POST", engine_->base_url() + "/status", engine_->token(), "{}");
  EXPECT_EQ(json::parse(after.body)["memory_brief"], json::parse(before.body)["memory_brief"]);
  EXPECT_EQ(post("/profile")["count"], 2);
}

TEST_F(StandInBeing, ADatabaseItCannotWriteKeepsTheEngineFromStartingAndSaysWhy) {
  start();
  post("/birth", {{"name", "Ada"}, {"nature", "calm"}});
  stop();
  const std::string launch = "exec timeout 20 '" + stand_in_launcher().string() + "' --db 'sqlite://" + db().string() +
                             "' --manifest m --port 0 </dev/null 2>&1";
  const std::string folder = "'" + db().parent_path().string() + "'";
  const struct {
    const char* what;
    bool needs_root;
    std::string shell;   // what runs the script
    std::string before;  // the script's first line, then the engine
    std::string cause;
  } stores[] = {
      {"a disk that takes no more", false, "sh", "ulimit -f 0", "File too large"},
      // A read-only bind mount of the being's folder, in a mount namespace of the engine's own.
      {"a read-only file system", true, "unshare -m sh", "mount --bind -o ro " + folder + " " + folder,
       "Read-only file system"},
  };
  const fs::path script = home_.root() / "start.sh";
  for (const auto& c : stores) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.what << "\n";
      continue;
    }
    write_file(script, c.before + " || exit 99\n" + launch + "\n");
    const auto [out, code] = run_command_output(c.shell + " '" + script.string() + "'");
    EXPECT_EQ(code, 2) << out;
    EXPECT_EQ(out,
              "mirval stand-in engine: cannot write the being's database " + db().string() + ": " + c.cause + "\n");
  }
  start();
  EXPECT_EQ(post("/status")["name"], "Ada");
}

TEST_F(StandInBeing, OneEngineServesABeingAndTheKernelLetsGoWhenItEnds) {
  // The first engine has a helper of its own, which outlives it below.
  StandInEngine first(home_.root(), {{"grandchildren", 1}});
  first.start();
  ASSERT_TRUE(first.wait_for_handshake());
  const HttpReply born =
      http_request("POST", first.base_url() + "/birth", first.token(), R"({"name": "Ada", "nature": "calm"})");
  ASSERT_EQ(born.status, 200) << born.body;

  // As a second copy of the program starts it: it ends before its handshake, says why and leaves
  // the being alone.
  const std::string second = "exec timeout 20 '" + stand_in_launcher().string() + "' --db 'sqlite://" + db().string() +
                             "' --manifest m --port 0 </dev/null 2>&1";
  const std::string before = read_file(db());
  const auto [out, code] = run_command_output(second);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(out, "mirval stand-in engine: another engine holds the being's database " + db().string() + "\n");
  EXPECT_EQ(read_file(db()), before);
  EXPECT_EQ(http_request("POST", first.base_url() + "/status", first.token(), "{}").status, 200);

  // Killed, not asked: the hold goes with it, and its helper keeps none of it.
  pid_t helper = 0;
  for (const auto& r : first.records())
    if (r["kind"] == "grandchild") helper = r["pid"].get<pid_t>();
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  ASSERT_TRUE(first.wait_exit(10s).has_value());
  ASSERT_EQ(::kill(helper, 0), 0) << "the helper is gone too";
  start();
  EXPECT_EQ(post("/status")["name"], "Ada");
}

// A backup or restore started by hand while an engine serves the being, as a second program or a
// script might: it says why and changes nothing, while a verify, which the shell runs while its
// own engine serves, checks the file as ever.
TEST_F(StandInBeing, ABackupOrRestoreOfABeingThatAnEngineServesChangesNothingAndSaysWhy) {
  born_and_stopped("before the backup");
  const fs::path backup = backup_file();
  ASSERT_EQ(action("backup", backup).second, 0);
  start();
  say("after the backup");

  const json in_use = {{"error", "The being is in use by a running engine. Nothing was changed."},
                       {"restart_allowed", true}};
  const fs::path fresh = home_.root() / "new.qov.export";
  const struct {
    const char* action;
    fs::path file;
    std::pair<json, int> answer;
  } cases[] = {
      {"backup", fresh, {in_use, 3}},
      {"restore", backup, {in_use, 3}},
      {"verify", backup, {{{"ok", true}}, 0}},
  };
  const std::string being = read_file(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(action(c.action, c.file), c.answer);
    EXPECT_EQ(read_file(db()), being);
  }
  // No copy of it was begun, and no safety copy taken.
  for (const auto& entry : fs::directory_iterator(home_.root()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".backup-")) << entry.path();
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(home_.root() / "being-before-restore"));
  EXPECT_EQ(say("still served"), 3);
  stop();
  EXPECT_EQ(being_in(db())["said"], json({"before the backup", "after the backup", "still served"}));
}

// A session's end stops an action with SIGTERM: its half-made copy goes with it. What an action
// killed outright leaves, the next start that holds the being removes, and nothing else.
TEST_F(StandInBeing, AStoppedActionTakesItsWorkFilesAlongAndTheNextStartClearsAKilledOnes) {
  born_and_stopped("as it is");
  const fs::path backup = backup_file();
  ASSERT_EQ(action("backup", backup).second, 0);
  const fs::path target = home_.root() / "out" / "new.qov.export";
  fs::create_directories(target.parent_path());
  const fs::path safety = home_.root() / "being-before-restore";
  const fs::path go = home_.root() / "go";
  const auto files_in = [](const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto work_files_in = [&](const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& name : files_in(folder))
      if (name.starts_with(".restore-") || name.starts_with(".backup-")) names.push_back(name);
    return names;
  };

  const struct {
    const char* action;
    fs::path file;
    fs::path work_folder;  // where its copy is made
    int signal;
  } cases[] = {
      {"restore", backup, db().parent_path(), SIGTERM},
      {"backup", target, target.parent_path(), SIGTERM},
      {"restore", backup, db().parent_path(), SIGKILL},
  };
  const std::string being = read_file(db());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + strsignal(c.signal));
    StandInEngine run(home_.root() / "action", {{"being_actions", {{c.action, {{"hold_in_copy", go.string()}}}}}});
    run.start({"--being-backup-action", c.action, "--backup-file", c.file.string(), "--app-version", "1.0.0", "--db",
               "sqlite://" + db().string()});
    // Half made: the copy and its journal are there.
    ASSERT_TRUE(eventually([&] { return work_files_in(c.work_folder).size() == 2; }, 30s));
    ASSERT_EQ(::kill(run.pid(), c.signal), 0);
    ASSERT_TRUE(run.wait_exit(10s).has_value());
    EXPECT_EQ(work_files_in(c.work_folder).size(), c.signal == SIGTERM ? 0u : 2u)
        << testing::PrintToString(files_in(c.work_folder));
    EXPECT_EQ(read_file(db()), being);
    EXPECT_FALSE(fs::exists(target));
  }

  // Names like a work file's that are none, and work files of the other kind, stay.
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> lookalikes = {".restore-notes", ".restore-" + hex.substr(1), "restore-" + hex,
                                               ".restore-0123456789ABCDEF", ".backup-" + hex};
  for (const auto& name : lookalikes) write_file(db().parent_path() / name, "the person's");
  write_file(safety / (".backup-" + hex), "");
  write_file(safety / (".backup-" + hex + "-journal"), "");
  write_file(safety / (".restore-" + hex), "the person's");
  std::vector<std::string> kept = {"dozize.qov", "dozize.qov.lock"};
  kept.insert(kept.end(), lookalikes.begin(), lookalikes.end());
  std::sort(kept.begin(), kept.end());

  // The engine's start clears the killed restore's copy and journal; then neither a verify nor an
  // action that the engine keeps off the being clears anything. A restore stopped while it read
  // the backup had not written a safety copy yet.
  start();
  EXPECT_EQ(files_in(db().parent_path()), kept);
  EXPECT_EQ(files_in(safety), std::vector<std::string>{".restore-" + hex});
  write_file(db().parent_path() / (".restore-" + hex), "");
  EXPECT_EQ(action("verify", backup).second, 0);
  EXPECT_EQ(action("restore", backup).second, 3);
  EXPECT_TRUE(fs::exists(db().parent_path() / (".restore-" + hex)));
  stop();
  // An action that holds the being clears them as a start does.
  ASSERT_EQ(action("backup", home_.root() / "again.qov.export").second, 0);
  EXPECT_EQ(files_in(db().parent_path()), kept);
  for (const auto& name : lookalikes) EXPECT_EQ(read_file(db().parent_path() / name), "the person's") << name;
  start();
  EXPECT_EQ(post("/status")["name"], "Ada");
}

TEST(StandIn, HandshakeComesOnceItListensAndRecordsArgv) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  EXPECT_GT(engine.port(), 0);
  EXPECT_FALSE(engine.token().empty());

  const HttpReply status = http_request("GET", engine.base_url() + "/status", engine.token());
  EXPECT_EQ(status.status, 200) << status.error;
  EXPECT_TRUE(json::parse(status.body).contains("name"));

  const auto records = engine.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.front()["kind"], "argv");
  EXPECT_EQ(records.front()["argv"], json(default_engine_args(home.root())));
}

TEST(StandIn, RefusesRequestsWithoutTheToken) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  for (const std::string token : {"", "wrong"}) {
    const HttpReply reply = http_request("POST", engine.base_url() + "/status", token, "{}");
    EXPECT_EQ(reply.status, 401) << "token '" << token << "'";
    EXPECT_TRUE(json::parse(reply.body, nullptr, false).contains("error"));
  }
}

TEST(StandIn, StreamsScriptedChunksAndRecordsTheRequest) {
  TempHome home;
  StandInEngine engine(home.root(), {{"converse", {{"chunks", {"{\"t\":\"tok", "en\"}\n{\"t\":\"done\"}\n"}}}}});
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  const std::string body = R"({"continue_from":null,"said_id":false,"text":"hi"})";
  const HttpReply reply = http_request("POST", engine.base_url() + "/converse", engine.token(), body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"t\":\"token\"}\n{\"t\":\"done\"}\n");

  const auto requests = engine.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/converse");
  EXPECT_EQ(requests[0]["body"], body);
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer " + engine.token());
}

TEST(StandIn, ShutdownAnswers202ThenExits) {
  TempHome home;
  StandInEngine engine(home.root());
  engine.start();
  ASSERT_TRUE(engine.wait_for_handshake());
  EXPECT_EQ(http_request("POST", engine.base_url() + "/shutdown", engine.token(), "{}").status, 202);
  const auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(StandIn, ExitsWithTheScriptedCodeBeforeTheHandshake) {
  TempHome home;
  StandInEngine engine(home.root(), {{"exit_before_handshake", 3}});
  engine.start();
  EXPECT_FALSE(engine.wait_for_handshake(10s));
  const auto status = engine.wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
}

}  // namespace
}  // namespace mirval::test
