#include "base/json_text.hpp"

#include <algorithm>
#include <array>

#include "base/json_members.hpp"
#include "base/utf8.hpp"

namespace mirval {
namespace {

using nlohmann::json;

bool nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// Where each container stands, so the names of the outer objects can be filed under it.
struct Frame {
  bool object = false;
  std::string where;        // the container's place, for the outer ones
  std::string key;          // the member being read, in an object
  std::size_t element = 0;  // the next element's index, in an array
};

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether the four characters after "\u" are an escape compact_json writes as it stands: a byte
// below 0x20 with no short escape, in lowercase hex.
bool written_unicode_escape(std::string_view hex) {
  if (hex.size() < 4 || !hex.starts_with("00") || (hex[2] != '0' && hex[2] != '1')) return false;
  const char last = hex[3];
  const bool digit = (last >= '0' && last <= '9') || (last >= 'a' && last <= 'f');
  const bool short_escaped = hex[2] == '0' && (last == '8' || last == '9' || last == 'a' || last == 'c' || last == 'd');
  return digit && !short_escaped;
}

// Reads a text that is JSON in the compact form (white space aside) without building a value, and
// gives up at the first thing that is not: see take_compact_json. Containers are kept on a stack of
// at most kJsonDepthLimit levels instead of by recursion.
class CompactReader {
 public:
  explicit CompactReader(std::string_view text) : text_(text) {}

  // Whether the whole text is one value in the compact form.
  bool read() {
    for (;;) {
      skip_white_space();
      if (at_ < text_.size() && (text_[at_] == '{' || text_[at_] == '[')) {
        if (!open()) return false;
        skip_white_space();
        if (!take(closer())) {
          if (levels_[depth_ - 1].object && !key()) return false;
          continue;
        }
        --depth_;
      } else if (!scalar()) {
        return false;
      }
      const Next next = after_value();
      if (next != Next::value) return next == Next::end;
    }
  }

  bool had_white_space() const { return white_space_; }
  bool has_error_member() const { return error_member_; }

 private:
  // Set as its container opens: left uninitialised until then (trivial members only), as most
  // texts nest only a few levels.
  struct Level {
    bool object;
    bool keyed;                    // an object whose first key has been read
    std::size_t key_at, key_size;  // the last key read, in an object
  };
  enum class Next { value, end, give_up };

  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  char closer() const { return levels_[depth_ - 1].object ? '}' : ']'; }

  void skip_white_space() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_white_space(text_[at_])) ++at_;
    white_space_ = white_space_ || at_ != start;
  }

  bool open() {
    if (depth_ == kJsonDepthLimit) return false;
    levels_[depth_++] = {text_[at_++] == '{', false, 0, 0};
    return true;
  }

  // What follows a value: the containers it closes, then a comma (and the next key, in an
  // object) before another value, or the end of the text.
  Next after_value() {
    for (;;) {
      skip_white_space();
      if (depth_ == 0) return at_ == text_.size() ? Next::end : Next::give_up;
      if (take(',')) return !levels_[depth_ - 1].object || key() ? Next::value : Next::give_up;
      if (!take(closer())) return Next::give_up;
      --depth_;
    }
  }

  // A member's name and its colon: no backslash, after the object's previous name in byte order.
  bool key() {
    skip_white_space();
    const std::size_t start = at_ + 1;
    if (!string(false)) return false;
    const std::string_view name = text_.substr(start, at_ - 1 - start);
    Level& level = levels_[depth_ - 1];
    if (level.keyed && !(text_.substr(level.key_at, level.key_size) < name)) return false;
    level = {true, true, start, name.size()};
    error_member_ = error_member_ || (depth_ == 1 && name == "error");
    skip_white_space();
    return take(':');
  }

  bool scalar() {
    const std::string_view rest = text_.substr(at_);
    if (rest.starts_with('"')) return string(true);
    for (const std::string_view word : {"true", "false", "null"}) {
      if (rest.starts_with(word)) {
        at_ += word.size();
        return true;
      }
    }
    return number();
  }

  // An integer of at most 18 digits (which surely fits 64 bits), not "-0": written as it stands.
  bool number() {
    const bool negative = take('-');
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    const std::size_t digits = at_ - start;
    if (digits == 0 || digits > 18 || (text_[start] == '0' && (digits > 1 || negative))) return false;
    // A fraction or an exponent makes a double, written in a form of its own.
    return at_ == text_.size() || (text_[at_] != '.' && text_[at_] != 'e' && text_[at_] != 'E');
  }

  // A string from its opening quote: valid UTF-8, no raw byte below 0x20, and only the escapes
  // compact_json writes (none at all when `escapes` is false).
  bool string(bool escapes) {
    if (!take('"')) return false;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!escapes || !escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++at_;
      } else {
        const std::size_t length = utf8_sequence_length(text_, at_);
        if (length == 0) return false;
        at_ += length;
      }
    }
    return false;
  }

  // An escape from its backslash, one that compact_json writes as it stands.
  bool escape() {
    if (at_ + 1 >= text_.size()) return false;
    const char c = text_[at_ + 1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || !written_unicode_escape(text_.substr(at_ + 2))) return false;
    at_ += 6;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<Level, kJsonDepthLimit> levels_;
  std::size_t depth_ = 0;
  bool white_space_ = false;
  bool error_member_ = false;
};

}  // namespace

std::optional<CompactReading> take_compact_json(std::string& text) {
  CompactReader reader(text);
  if (!reader.read()) return std::nullopt;
  return CompactReading{{reader.had_white_space() ? compact_json_text(text) : std::move(text)},
                        reader.has_error_member()};
}

bool nested_too_deep(std::string_view text) { return nesting_exceeds(text, kJsonDepthLimit); }

// Recursion is bounded: what comes from outside is nested no deeper than kJsonDepthLimit.
void dismantle_json(nlohmann::json& value) noexcept {
  if (auto* object = value.get_ptr<nlohmann::json::object_t*>()) {
    for (auto& member : *object) dismantle_json(member.second);
    object->clear();
  } else if (auto* array = value.get_ptr<nlohmann::json::array_t*>()) {
    for (auto& element : *array) dismantle_json(element);
    array->clear();
  }
}

std::optional<nlohmann::json> parse_json_text(std::string_view text) {
  if (has_nul_byte(text) || nested_too_deep(text)) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::size_t KeyedJson::count(const std::string& where, std::string_view name) const {
  const auto found = names.find(where);
  if (found == names.end()) return 0;
  return static_cast<std::size_t>(std::count(found->second.begin(), found->second.end(), name));
}

const std::vector<std::string>& KeyedJson::names_at(const std::string& where) const {
  static const std::vector<std::string> none;
  const auto found = names.find(where);
  return found == names.end() ? none : found->second;
}

std::optional<KeyedJson> parse_keyed_json(std::string_view text) {
  // The parser would skip a byte-order mark silently, and stop at a NUL byte.
  if (starts_with_byte_order_mark(text) || has_nul_byte(text) || nested_too_deep(text)) return std::nullopt;
  KeyedJson out;
  std::vector<Frame> frames;
  auto place = [&]() -> std::string {
    if (frames.empty()) return "";
    Frame& parent = frames.back();
    return "/" + (parent.object ? parent.key : std::to_string(parent.element));
  };
  auto next_element = [&] {
    if (!frames.empty() && !frames.back().object) ++frames.back().element;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        frames.push_back({event == json::parse_event_t::object_start, frames.size() <= 1 ? place() : "", {}, 0});
        if (frames.back().object && frames.size() <= 2) out.names[frames.back().where];
        break;
      case json::parse_event_t::key:
        frames.back().key = parsed.get<std::string>();
        if (frames.size() <= 2) out.names[frames.back().where].push_back(frames.back().key);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        frames.pop_back();
        next_element();
        break;
      case json::parse_event_t::value:
        next_element();
        break;
    }
    return true;
  };
  out.value = json::parse(text, callback, false);
  if (out.value.is_discarded()) return std::nullopt;
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_string_text(std::string_view text) { return compact_json(nlohmann::json(text)); }

}  // namespace mirval
