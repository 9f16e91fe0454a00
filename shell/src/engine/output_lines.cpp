/*
 * Recognises the few kinds of engine output lines the shell acts on and turns each into a typed
 * value or a log entry. Every reader parses the line afresh, checks its shape and returns nothing
 * at the first mismatch, so a caller can try one after another on the same line. They share no
 * state, only the small helpers for looking up members and checking values. Log messages are put
 * together from fixed text, decimal numbers and words that passed a check, so free text from the
 * engine is not copied into them.
 */
#include "engine/output_lines.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"

namespace mirval {
namespace {

using json = nlohmann::json;

// Asks the parser's record of names as written, because a json object holds one member per name
// and would hide a repeat.
std::size_t count_key(const KeyedJson& parsed, std::string_view key) { return parsed.count("", key); }

// Sorting brings equal names together: port, token, port becomes port, port, token, and the
// neighbouring pair is found.
bool has_repeated_key(const KeyedJson& parsed) {
  auto keys = parsed.names_at("");
  std::sort(keys.begin(), keys.end());
  return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
}

// A JSON integer written without sign, fraction or exponent, within [lo, hi].
std::optional<std::uint64_t> unsigned_in(const json& value, std::uint64_t lo, std::uint64_t hi) {
  // The library holds negative numbers, and integers above 2^64 - 1, as other number types, so
  // they end here before the range is looked at.
  if (!value.is_number_unsigned()) return std::nullopt;
  const auto n = value.get<std::uint64_t>();
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// Null when the member is missing. The pointer leads into the parsed document, so it must not
// outlive it.
const json* member(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const json& object, const char* key) {
  const json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Plain ASCII ranges keep the answer independent of the locale. Digits, spaces, '=' and ';' fail,
// so a word cannot pass for a further field of the log message.
bool is_word(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  });
}

// "elapsed_ms" in decimal when it is a JSON integer from 0 to 2^64 - 1; empty otherwise.
std::string elapsed_ms_text(const json& object) {
  const json* elapsed = member(object, "elapsed_ms");
  if (!elapsed || !elapsed->is_number_unsigned()) return {};
  return std::to_string(elapsed->get<std::uint64_t>());
}

// The text with every em dash written as a hyphen-minus.
std::string em_dashes_as_hyphens(std::string_view text) {
  static constexpr std::string_view kEmDash = "\u2014";
  std::string out;
  // For "a—b—c" the passes append "a-" and "b-", and the "c" left over is appended after the loop.
  for (auto at = text.find(kEmDash); at != std::string_view::npos; at = text.find(kEmDash)) {
    out.append(text.substr(0, at)).push_back('-');
    text.remove_prefix(at + kEmDash.size());
  }
  return out.append(text);
}

}  // namespace

std::optional<Handshake> read_handshake(std::string_view line) {
  const auto parsed = parse_keyed_json(line);
  if (!parsed) return std::nullopt;
  const json& value = parsed->value;
  const json* port = nullptr;
  const json* token = nullptr;
  if (value.is_object()) {
    // Both counts being one also guarantees that the two lookups below find their member, so
    // neither pointer is null when it is dereferenced.
    if (has_repeated_key(*parsed) || count_key(*parsed, "port") != 1 || count_key(*parsed, "token") != 1)
      return std::nullopt;
    port = member(value, "port");
    token = member(value, "token");
  } else if (value.is_array() && value.size() == 2) {
    port = &value[0];
    token = &value[1];
  } else {
    return std::nullopt;
  }
  // The upper bound makes the later cast lossless: 65535 passes, while 65536 is refused rather
  // than wrapped to 0.
  const auto number = unsigned_in(*port, 0, std::numeric_limits<std::uint16_t>::max());
  if (!number || !token->is_string()) return std::nullopt;
  return Handshake{static_cast<std::uint16_t>(*number), token->get<std::string>()};
}

std::optional<DownloadStart> model_download_notice(std::string_view line) {
  const auto parsed = parse_keyed_json(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const std::string* info = string_member(parsed->value, "info");
  if (!info || em_dashes_as_hyphens(*info) != "local model not on disk yet - downloading in the background")
    return std::nullopt;
  DownloadStart notice;
  // A missing or unfit size does not undo the notice: with "bytes" at 0 the total stays empty and
  // the download is still reported.
  if (const json* bytes = member(parsed->value, "bytes")) notice.total = unsigned_in(*bytes, 1, (1ULL << 53) - 1);
  return notice;
}

std::optional<LogEntry> engine_diagnostic_log_entry(std::string_view line) {
  const auto parsed = parse_keyed_json(line);
  if (!parsed || !parsed->value.is_object()) return std::nullopt;
  const json& value = parsed->value;
  const std::string* event = string_member(value, "diagnostic_event");
  if (!event) return std::nullopt;
  const std::string elapsed = elapsed_ms_text(value);

  if (*event == "local_model_start") return LogEntry{"INFO", "Local model server starting"};
  if (*event == "local_model_stopped") return LogEntry{"INFO", "Local model server stopped"};
  // Needs a usable time: an elapsed_ms of 1200 ends the message in "ms=1200", while -5 leaves the
  // text empty and the line gives no entry. A time of 0 becomes "0", which is not empty and
  // passes.
  if (*event == "local_model_ready" && !elapsed.empty())
    return LogEntry{"INFO", "Local model server ready; time to ready ms=" + elapsed};
  if (*event == "local_model_failed" && !elapsed.empty()) {
    static constexpr std::array<std::string_view, 4> kReasons = {"blocked", "crashed", "timeout", "missing_files"};
    const std::string* reason = string_member(value, "reason");
    // The reason is copied into the message, so one outside the list drops the whole entry.
    if (!reason || std::find(kReasons.begin(), kReasons.end(), *reason) == kReasons.end()) return std::nullopt;
    return LogEntry{"ERROR", "Local model server failed; elapsed ms=" + elapsed + "; reason=" + *reason};
  }
  return std::nullopt;
}

std::optional<LogEntry> engine_error_log_entry(std::string_view line) {
  const auto parsed = parse_keyed_json(line);
  if (!parsed) return std::nullopt;
  const json& value = parsed->value;
  std::array<const json*, 3> fields{};
  if (value.is_object()) {
    // Exactly the three members, each once: nothing else is an engine-error line.
    if (parsed->names_at("").size() != 3) return std::nullopt;
    const std::array<const char*, 3> names = {"diagnostic_event", "kind", "where"};
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The total of three is not enough: "diagnostic_event" with "kind" written twice also has
      // three names, but fails here on the count of two. Passing all three rounds leaves no null
      // pointer in fields.
      if (count_key(*parsed, names[i]) != 1) return std::nullopt;
      fields[i] = member(value, names[i]);
    }
  } else if (value.is_array() && value.size() == 3) {
    for (std::size_t i = 0; i < fields.size(); ++i) fields[i] = &value[i];
  } else {
    return std::nullopt;
  }
  // Must come before the references below are taken, since get_ref throws when the value is of
  // another type.
  if (!std::all_of(fields.begin(), fields.end(), [](const json* f) { return f->is_string(); })) return std::nullopt;
  const auto& event = fields[0]->get_ref<const std::string&>();
  const auto& kind = fields[1]->get_ref<const std::string&>();
  const auto& where = fields[2]->get_ref<const std::string&>();
  if (event != "engine_error" || !is_word(kind) || !is_word(where)) return std::nullopt;
  return LogEntry{"ERROR", "Application error; kind=" + kind + "; where=" + where};
}

}  // namespace mirval
