/*
 * Splits a JSON object into its top-level members while keeping the exact source text of each name
 * and value. After the depth check, one Reader walks the text with a single cursor; its grammar
 * methods report failure at the first thing they cannot accept, and the cursor is not moved back,
 * so a failure ends the whole read. Only the outer object collects members, whose texts are views
 * into the caller's text, which must outlive them.
 */
#include "base/json_members.hpp"

#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace mirval {
namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Writes a code point as one to four bytes: U+20AC takes the third form and becomes E2 82 AC.
// Surrogates must not be passed; unicode_escape has already joined or refused them.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive reader of RFC 8259 JSON that only checks and measures. Its recursion is bounded by
// the depth check its caller makes first: on the text it reads, both count the same containers.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<std::vector<JsonMember>> top_object() {
    std::vector<JsonMember> members;
    skip_space();
    const bool read = object(&members);
    skip_space();
    // Anything left after the closing brace and its white space, as in "{} x", makes the whole
    // text fail.
    if (!read || at_ != text_.size()) return std::nullopt;
    return members;
  }

 private:
  bool at_end() const { return at_ >= text_.size(); }
  // The NUL returned at the end starts no token, so value() falls through to number(), which
  // refuses it.
  char peek() const { return at_end() ? '\0' : text_[at_]; }
  bool take(char c) {
    if (at_end() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (!at_end() && is_json_space(text_[at_])) ++at_;
  }

  bool value() {
    switch (peek()) {
      case '{':
        return object(nullptr);
      case '[':
        return array();
      case '"':
        return string(nullptr);
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  // An object; its members are collected when `members` is given.
  bool object(std::vector<JsonMember>* members) {
    if (!take('{')) return false;
    skip_space();
    if (take('}')) return true;
    // After a comma the loop demands another name, so {"a":1,} fails at the brace.
    do {
      skip_space();
      JsonMember member;
      const std::size_t name_at = at_;
      // Nested objects pass no list, so their names are checked but not decoded.
      if (!string(members ? &member.name : nullptr)) return false;
      member.name_text = text_.substr(name_at, at_ - name_at);
      skip_space();
      if (!take(':')) return false;
      skip_space();
      const std::size_t value_at = at_;
      if (!value()) return false;
      // For {"a" : 12 } the name text is "a" with its quotes and the value text is 12, with the
      // blanks around both left out.
      member.value_text = text_.substr(value_at, at_ - value_at);
      if (members) members->push_back(std::move(member));
      skip_space();
    } while (take(','));
    return take('}');
  }

  bool array() {
    if (!take('[')) return false;
    skip_space();
    if (take(']')) return true;
    do {
      skip_space();
      if (!value()) return false;
      skip_space();
    } while (take(','));
    return take(']');
  }

  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool digits() {
    const std::size_t from = at_;
    while (!at_end() && is_digit(text_[at_])) ++at_;
    return at_ > from;
  }

  bool number() {
    take('-');
    // A leading zero ends the integer part: in 01 the 1 stays unread, and the caller fails when it
    // finds no comma or closing bracket there.
    if (!take('0') && (!is_digit(peek()) || !digits())) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      v <<= 4;
      if (is_digit(c))
        v |= static_cast<char32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<char32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<char32_t>(c - 'A' + 10);
      else
        return std::nullopt;
    }
    return v;
  }

  // A "\u" escape after its backslash, a surrogate pair taken whole.
  std::optional<char32_t> unicode_escape() {
    auto unit = hex4();
    if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return std::nullopt;
    if (*unit < 0xD800 || *unit > 0xDBFF) return unit;
    if (!take('\\') || !take('u')) return std::nullopt;
    const auto low = hex4();
    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
    return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
  }

  // A string; decoded into `out` when given.
  bool string(std::string* out) {
    if (!take('"')) return false;
    while (!at_end()) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        const std::size_t n = utf8_sequence_length(text_, at_);
        if (n == 0) return false;
        if (out) out->append(text_.substr(at_, n));
        at_ += n;
        continue;
      }
      ++at_;
      char32_t decoded = 0;
      // A backslash as the last byte yields NUL here and so ends in the default refusal.
      switch (at_end() ? '\0' : text_[at_++]) {
        // clang-format off
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        // clang-format on
        case 'u': {
          const auto cp = unicode_escape();
          if (!cp) return false;
          decoded = *cp;
          break;
        }
        default:
          return false;
      }
      if (out) append_utf8(*out, decoded);
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::vector<JsonMember>> read_json_object_members(std::string_view text) {
  // This has to come first: the Reader itself counts no depth, and deeply nested text could
  // exhaust the stack.
  if (nested_too_deep(text)) return std::nullopt;
  return Reader(text).top_object();
}

std::string compact_json_text(std::string_view value_text) {
  std::string out;
  out.reserve(value_text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < value_text.size(); ++i) {
    const char c = value_text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string, and white space inside strings is kept.
      if (c == '\\' && i + 1 < value_text.size())
        out += value_text[++i];
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (!is_json_space(c)) {
      out += c;
    }
  }
  return out;
}

}  // namespace mirval
