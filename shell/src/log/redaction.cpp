#include "log/redaction.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/utf8.hpp"
#include "log/redaction_steps.hpp"

namespace mirval {
namespace {

// Unicode White_Space, as class members.
constexpr std::string_view kSpaceMembers =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
// Word characters of a Unicode word boundary; never case-folded.
constexpr std::string_view kWordClass = R"((?-i:[\p{L}\p{M}\p{Nd}\p{Pc}]))";
constexpr std::string_view kNonWordClass = R"((?-i:[^\p{L}\p{M}\p{Nd}\p{Pc}]))";

// Expands {s}, {w} and {nw} (see FixedPattern) into RE2 syntax.
std::string expand_source(std::string_view source) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const char c = source[i];
    const std::string_view rest = source.substr(i);
    if (c == '\\' && i + 1 < source.size()) {
      out.append(source.substr(i, 2));
      ++i;
    } else if (rest.starts_with("{s}")) {
      out += in_class ? std::string(kSpaceMembers) : "[" + std::string(kSpaceMembers) + "]";
      i += 2;
    } else if (rest.starts_with("{w}")) {
      out += kWordClass;
      i += 2;
    } else if (rest.starts_with("{nw}")) {
      out += kNonWordClass;
      i += 3;
    } else {
      if (c == '[') in_class = true;
      if (c == ']') in_class = false;
      out += c;
    }
  }
  return out;
}

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// What redact_log_text does before its steps: ill-formed UTF-8 becomes U+FFFD, NUL, LF and CR blanks.
// Eight bytes at a time, since most texts are ASCII without line breaks.
std::string clean_copy(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto has_byte = [&](std::uint64_t v, unsigned char b) {
    const std::uint64_t x = v ^ (ones * b);
    return ((x - ones) & ~x & highs) != 0;
  };
  bool non_ascii = false, breaks = false;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, text.data() + i, 8);
    non_ascii |= (v & highs) != 0;
    breaks |= has_byte(v, '\0') || has_byte(v, '\n') || has_byte(v, '\r');
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    non_ascii |= static_cast<unsigned char>(c) >= 0x80;
    breaks |= c == '\0' || c == '\n' || c == '\r';
  }
  std::string out = non_ascii ? to_valid_utf8(text) : std::string(text);
  if (breaks)
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; }, ' ');
  return out;
}

// Every allowed shape starts with one of these, so most other texts need no regular expression.
bool has_allowed_start(std::string_view text) {
  for (std::string_view start :
       {"App", "Local model ", "Process cleanup", "Diagnostics export", "Legacy log", "Update "})
    if (text.starts_with(start)) return true;
  return false;
}

}  // namespace

const re2::RE2& FixedPattern::regex() const {
  std::call_once(once_, [this] {
    auto re = std::make_unique<RE2>(expand_source(source_), pattern_options());
    if (!re->ok()) throw std::logic_error("fixed pattern does not compile: " + re->error());
    regex_ = re.release();
  });
  return *regex_;
}

bool FixedPattern::matches(std::string_view text) const {
  return regex().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// redaction_steps.cpp encodes each pattern's anchors and spans: change both together (RedactionDifferential guards it).
//
// A leading word boundary consumes the character before it ("(?:^|{nw})") and marks the span's start
// with "()"; a trailing one consumes the character after the last token character, in a group
// whose start ends the span. The boundary after a credential word always holds (a quote, white
// space, ':' or '=' follows it), so it needs no test.
constinit const std::array<FixedPattern, 6> REDACTION_PATTERNS = {{
    {R"re((?i)[^{s}<>"'(),;:=]+@[^{s}<>"'(),;:=]+\.[\p{L}]{2,})re"},
    {R"re((?i)(?:^|{nw})()(?:Bearer|Basic){s}+[A-Za-z0-9._~+/=-]+)re", 1, true},
    {R"re((?:^|{nw})()eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*(?:[A-Za-z0-9_]({nw}|$)|-({w})))re", 1, true},
    {R"re((?i)(?:^|{nw})()(?:sk-|ghp_|github_pat_|xox[baprs]-|AKIA)[A-Za-z0-9_-]{5,}(?:[A-Za-z0-9_]({nw}|$)|-({w})))re",
     1, true},
    {R"re((?i)(?:()["']|(?:^|{nw})())(?:api[_ -]?key|access[_ -]?token|refresh[_ -]?token|client[_ -]?secret|private[_ -]?key|password|passwd|token|secret|key|authorization|cookie|set-cookie)["']?{s}*[:=]{s}*(?:"(?:\\.|[^"])*"|'(?:\\.|[^'])*'|[^{s},;]+))re",
     2, true},
    {R"re((?i)-----BEGIN [A-Z ]*PRIVATE KEY-----.*)re"},
}};

constinit const FixedPattern USER_PROFILE_PATTERN{
    R"re((?i)(?:\\\\\?\\)?[a-z]:[\\/]+(?:users|documents and settings)[\\/]+[^\\/\r\n"<>|]+|(?:/Users/|/home/)[^/{s}"<>]+)re"};

constinit const FixedPattern ALLOWED_MESSAGE_PATTERN{
    "^(?:"
    "App started; version=(?:[0-9.]{3,32}|unknown); Windows=(?:[0-9.]{3,32}|unknown); CPU cores=[0-9]+; "
    "RAM MB=[0-9]+; GPU present=(?:yes|no)"
    "|Local model server (?:starting|stopped|ready; time to ready ms=[0-9]+|failed; elapsed ms=[0-9]+; "
    "reason=(?:missing_files|blocked|crashed|timeout))"
    "|Application error; kind=[A-Za-z_]+; where=[A-Za-z_]+"
    "|Application (?:server (?:starting|ready|failed|stopped|error|warning)|request failed|response failed"
    "|stream failed|operation failed|panicked)"
    "|Local model files unavailable"
    "|Process cleanup unavailable"
    "|Diagnostics export failed"
    "|Legacy log cleanup failed"
    "|Update (?:check (?:started|complete|failed)|download (?:started|complete|failed)"
    "|installation (?:started|complete|failed)|available; version=[0-9.]{3,32})"
    ")(?:; code=-?[0-9]+)?$"};

constinit const FixedPattern VERSION_PATTERN{R"re(^[0-9]+(?:\.[0-9]+){1,3}$)re"};

constinit const FixedPattern UPDATE_FAILURE_LINE_PATTERN{
    R"re(^(?:check|download|install|cache|settings) failed \((?:network error|HTTP status error|invalid response|signature check error|local storage error|cancelled|timeout|configuration error|unknown error)\)$)re"};

std::string redact_log_text(std::string_view text) {
  std::string out = clean_copy(text);
  current_redaction_steps().apply(out);
  return out;
}

std::string filter_log_message(std::string_view text) {
  if (text.size() > kMaxLogMessageBytes || !has_allowed_start(text) || !ALLOWED_MESSAGE_PATTERN.matches(text))
    return std::string(kRedactedMessage);
  return std::string(text);
}

}  // namespace mirval
