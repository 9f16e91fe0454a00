#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirval {

// Deepest nesting of arrays and objects accepted from outside; deeper input is not JSON to us, so
// a hostile reply can never exhaust the stack when it is written out again.
inline constexpr std::size_t kJsonDepthLimit = 128;

// Whether the text holds a NUL byte. The JSON reader takes one for the end of the text and would
// ignore whatever follows it; JSON itself holds none, so such a text is never JSON to us.
inline bool has_nul_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Whether the text starts with a UTF-8 byte-order mark (U+FEFF). The JSON reader skips one
// silently, but it is no JSON whitespace, so a peer's text that starts with one is not JSON to us.
inline bool starts_with_byte_order_mark(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// Whether arrays and objects nest deeper than kJsonDepthLimit anywhere in the text (strings
// skipped). Every reader of outside JSON refuses such a text before it reads it.
bool nested_too_deep(std::string_view text);

// Exactly one JSON value (white space around it allowed), or nothing.
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// A JSON document with the member names of its outer objects as they stood in the text, repeats
// included (the parsed value keeps only the last of a repeated name).
struct KeyedJson {
  nlohmann::json value;
  // By where the object stands: "" for the top-level value, "/name" or "/index" for one of its
  // members or elements.
  std::map<std::string, std::vector<std::string>> names;

  std::size_t count(const std::string& where, std::string_view name) const;
  // The names of the object at `where`, in order; none for anything else.
  const std::vector<std::string>& names_at(const std::string& where) const;
};

// Exactly one JSON value in UTF-8, with only blanks, tabs, line feeds and carriage returns around
// it: no byte-order mark, no NUL byte, no text after it, nested no deeper than kJsonDepthLimit.
// The front door for outside JSON whose member names matter (repeats, exact sets of members).
std::optional<KeyedJson> parse_keyed_json(std::string_view text);

// Memory running out: only the update check promises its failure line then (the integration tests
// fail its allocations one by one with tests/support/failing_allocation); elsewhere std::bad_alloc is
// an unexpected failure, caught at the task or callback boundary. dismantle_json and json_string_text
// serve that promise.
//
// Empties the value's arrays and objects from the leaves up. nlohmann 3.11's destructor
// (json_value::destroy) first moves the children of a non-empty array or object into a std::vector it
// allocates, so that freeing deep trees needs no recursion; memory running out there, in a destructor,
// ends the process, while an emptied value is freed without allocating. Remove this once the nlohmann
// in use frees a tree without allocating.
void dismantle_json(nlohmann::json& value) noexcept;

// Dismantles a value, or an optional one, when the scope ends, however it ends.
class DismantledAtExit {
 public:
  explicit DismantledAtExit(nlohmann::json& value) : value_(&value) {}
  explicit DismantledAtExit(std::optional<nlohmann::json>& value) : value_(value ? &*value : nullptr) {}
  ~DismantledAtExit() {
    if (value_) dismantle_json(*value_);
  }
  DismantledAtExit(const DismantledAtExit&) = delete;
  DismantledAtExit& operator=(const DismantledAtExit&) = delete;

 private:
  nlohmann::json* value_;
};

// Compact JSON text. `json` writes object members in byte order of their keys, `ordered_json` in
// insertion order.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

// The text as one JSON string, as compact_json writes it: the one way the program quotes a string
// into JSON text it writes by hand. For answers written as text: a tree of
// values is freed with an allocation (see dismantle_json), and nlohmann 3.11.2 leaves a member
// added to a null value that memory ran out for in a state that crashes when it is freed.
std::string json_string_text(std::string_view text);

}  // namespace mirval
