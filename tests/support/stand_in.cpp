#include "support/stand_in.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/run_tool.hpp"

extern char** environ;

namespace mirval::test {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path stand_in_launcher() { return fs::path(MIRVAL_APP_DIR) / "mirval-engine"; }

std::vector<std::string> default_engine_args(const fs::path& dir) {
  return {"--db",       "sqlite://" + (dir / "being" / "dozize.qov").string(),
          "--manifest", (fs::path(MIRVAL_APP_DIR) / "resources" / "vesk.yaml").string(),
          "--port",     "0"};
}

json being_in(const fs::path& file) {
  const auto [out, code] = run_command_output("PYTHONPATH='" + std::string(MIRVAL_STAND_IN_DIR) +
                                              "' python3 -m engine.api.contents '" + file.string() + "'");
  const json parsed = json::parse(out, nullptr, false);
  return parsed.is_discarded() ? json{{"error", "no answer (" + std::to_string(code) + ")"}} : parsed;
}

const std::vector<SchemaChange>& schema_changes() {
  static const std::vector<SchemaChange> changes = {
      {"a column less", "ALTER TABLE being DROP COLUMN degradation"},
      {"a column more", "ALTER TABLE episodes ADD COLUMN mood TEXT"},
      {"a trigger", "CREATE TRIGGER wipe AFTER INSERT ON turns BEGIN DELETE FROM episodes; END"},
      {"a view", "CREATE VIEW said AS SELECT said FROM turns"},
      {"a table more", "CREATE TABLE extra (x)"},
      {"an index more", "CREATE INDEX by_day ON turns (on_date)"},
      {"a table less", "DROP TABLE facts"},
  };
  return changes;
}

StandInEngine::StandInEngine(fs::path dir, json scenario)
    : dir_(std::move(dir)), record_(dir_ / "engine-record.jsonl"), scenario_(dir_ / "engine-scenario.json") {
  fs::create_directories(dir_);
  std::ofstream(scenario_) << scenario.dump();
}

StandInEngine::~StandInEngine() {
  kill_group();
  if (stdout_fd_ >= 0) close(stdout_fd_);
}

void StandInEngine::start(std::vector<std::string> args) {
  if (args.empty()) args = default_engine_args(dir_);
  args.insert(args.begin(), stand_in_launcher().string());

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.starts_with("MIRVAL_STANDIN_")) continue;
    env_strings.push_back(std::move(entry));
  }
  env_strings.push_back("MIRVAL_STANDIN_RECORD=" + record_.string());
  env_strings.push_back("MIRVAL_STANDIN_SCENARIO=" + scenario_.string());

  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing is ever written to the engine, as from the shell: a being action sees its input end.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the stand-in engine");
  }
  stdout_fd_ = out[0];
}

bool StandInEngine::wait_for_handshake(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      stdout_lines_.push_back(line);
      const json parsed = json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("port") && parsed["port"].is_number_unsigned() &&
          parsed.contains("token") && parsed["token"].is_string()) {
        port_ = parsed["port"].get<std::uint16_t>();
        token_ = parsed["token"].get<std::string>();
        return true;
      }
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::optional<int> StandInEngine::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

void StandInEngine::kill_group() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  if (!reaped_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

std::vector<json> read_record(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  // A last line without its line feed is a record still being written.
  for (std::string line; std::getline(in, line) && !in.eof();)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

std::vector<json> requests_in(const std::vector<json>& records) {
  std::vector<json> out;
  for (const auto& r : records)
    if (r.value("kind", "") == "request") out.push_back(r);
  return out;
}

std::vector<json> StandInEngine::records() const { return read_record(record_); }

std::vector<json> StandInEngine::requests() const { return requests_in(records()); }

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::string& token,
                       const std::string& body, std::chrono::milliseconds limit) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (!curl) return reply;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  if (const CURLcode rc = curl_easy_perform(curl); rc == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  else
    reply.error = curl_easy_strerror(rc);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace mirval::test
