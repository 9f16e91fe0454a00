#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine_state.hpp"

namespace mirval {

// Every line is read as strict JSON (parse_keyed_json): one value with only JSON whitespace around
// it, no byte-order mark, no NUL byte, nested no deeper than kJsonDepthLimit.

// A line for the application log, built from one of the engine's diagnostic lines.
struct LogEntry {
  std::string level;  // "INFO" or "ERROR"
  std::string message;
};

// A standard-output line that is exactly one handshake: {"port", "token"} in any order (other
// members skipped; no member given twice) or [port, token]; whitespace around it only.
std::optional<Handshake> read_handshake(std::string_view line);

// The engine's notice on standard error that it is downloading its local model.
std::optional<DownloadStart> model_download_notice(std::string_view line);

// The local model server's life on standard error ("diagnostic_event" lines).
std::optional<LogEntry> engine_diagnostic_log_entry(std::string_view line);

// The strict {"diagnostic_event": "engine_error", "kind", "where"} record, or its array form.
std::optional<LogEntry> engine_error_log_entry(std::string_view line);

}  // namespace mirval
