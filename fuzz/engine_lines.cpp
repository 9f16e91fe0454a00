// The engine's handshake on standard output and its diagnostic lines on standard error: whatever a
// line holds, a handshake read from it reads back from its own JSON, a download size is one the
// page can count, and every log entry made from a line is of a shape the log export keeps.
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/output_lines.hpp"
#include "fuzz_support.hpp"
#include "log/redaction.hpp"

namespace {

using namespace mirval;
using nlohmann::json;

void check_entry(const std::optional<LogEntry>& entry, std::string_view line) {
  if (!entry) return;
  fuzz::check(entry->level == "INFO" || entry->level == "ERROR", "the level is INFO or ERROR", line);
  fuzz::check(ALLOWED_MESSAGE_PATTERN.matches(entry->message), "the message is of an allowed shape", entry->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = fuzz::as_text(data, size);

  if (const auto handshake = read_handshake(line)) {
    const std::string as_object = json{{"token", handshake->token}, {"port", handshake->port}}.dump();
    const std::string as_array = json::array({handshake->port, handshake->token}).dump();
    for (const auto& again : {read_handshake(as_object), read_handshake(as_array)})
      fuzz::check(again && again->port == handshake->port && again->token == handshake->token,
                  "a handshake reads back from its own JSON", line);
  }
  if (const auto notice = model_download_notice(line); notice && notice->total)
    fuzz::check(*notice->total >= 1 && *notice->total <= (1ULL << 53) - 1, "a download size is a safe integer", line);
  check_entry(engine_diagnostic_log_entry(line), line);
  check_entry(engine_error_log_entry(line), line);
  return 0;
}
