#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval::test {

// The launcher the build places beside the shell, where the packaged engine belongs.
std::filesystem::path stand_in_launcher();

// The usual engine command line, as the shell gives it.
std::vector<std::string> default_engine_args(const std::filesystem::path& dir);

// Runs the stand-in engine for one test, scripted by a scenario (see tests/engine/README.md),
// recording its argv and every request into a file in `dir`. Killed with its whole process
// group when it goes out of scope.
class StandInEngine {
 public:
  StandInEngine(std::filesystem::path dir, nlohmann::json scenario = nlohmann::json::object());
  ~StandInEngine();
  StandInEngine(const StandInEngine&) = delete;
  StandInEngine& operator=(const StandInEngine&) = delete;

  // Starts the launcher with these arguments (default_engine_args when empty).
  void start(std::vector<std::string> args = {});
  // Reads stdout until a line parses as a handshake object; false on end of output or time-out.
  bool wait_for_handshake(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The exit status of the process (as from waitpid), or empty if it is still running at the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  void kill_group();

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& stdout_lines() const { return stdout_lines_; }

  const std::filesystem::path& record_path() const { return record_; }
  std::vector<nlohmann::json> records() const;   // every record line, in order
  std::vector<nlohmann::json> requests() const;  // only the "request" records

 private:
  std::filesystem::path dir_;
  std::filesystem::path record_;
  std::filesystem::path scenario_;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string pending_;
  std::vector<std::string> stdout_lines_;
  std::uint16_t port_ = 0;
  std::string token_;
  bool reaped_ = false;
};

// The lines of a record file, in order (none when it does not exist), and of those the
// "request" records.
std::vector<nlohmann::json> read_record(const std::filesystem::path& file);
std::vector<nlohmann::json> requests_in(const std::vector<nlohmann::json>& records);

// What a being's database file holds, read by the stand-in itself (tests/engine/engine/api/contents.py):
// {"name", "nature", "said", "memories", "settings"}, or {"error": ...} for a file that is none.
nlohmann::json being_in(const std::filesystem::path& file);

// Statements that lay a being's database out otherwise than the engine does, each with what it
// changes: a file from elsewhere that went through one is no being of this engine.
struct SchemaChange {
  const char* what;
  const char* sql;
};
const std::vector<SchemaChange>& schema_changes();

struct HttpReply {
  long status = 0;  // 0 when the request could not be made
  std::string body;
  std::string error;
};

// A plain blocking request with libcurl, never through a proxy.
HttpReply http_request(const std::string& method, const std::string& url, const std::string& token,
                       const std::string& body = {}, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace mirval::test
