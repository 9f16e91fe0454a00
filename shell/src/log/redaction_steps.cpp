#include "log/redaction_steps.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"
#include "log/redaction.hpp"

namespace mirval {
namespace {

constexpr std::size_t npos = std::string_view::npos;

unsigned char byte_at(std::string_view t, std::size_t i) { return static_cast<unsigned char>(t[i]); }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the character starting at i (the text is well-formed).
std::size_t char_length(std::string_view t, std::size_t i) {
  const unsigned char b = byte_at(t, i);
  return b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
}

// Start of the character that ends at i (i > 0).
std::size_t char_start_before(std::string_view t, std::size_t i) {
  std::size_t j = i - 1;
  for (int k = 0; k < 3 && j > 0 && is_continuation(byte_at(t, j)); ++k) --j;
  return j;
}

// At most `back` bytes before i, but not before lo, moved back to a character start.
std::size_t back_from(std::string_view t, std::size_t i, std::size_t back, std::size_t lo) {
  std::size_t j = i >= lo + back ? i - back : lo;
  while (j > lo && is_continuation(byte_at(t, j))) --j;
  return j;
}

// A character as RE2's case folding sees it for ASCII literals: an ASCII byte lower-cased, U+017F
// as s, U+212A as k; any other character folds to no ASCII letter (c == 0).
struct Folded {
  char c;
  std::size_t length;
};

char ascii_lower(unsigned char b) { return static_cast<char>(b >= 'A' && b <= 'Z' ? b | 0x20 : b); }
bool is_long_s(std::string_view t, std::size_t i) {
  return i + 2 <= t.size() && byte_at(t, i) == 0xC5 && byte_at(t, i + 1) == 0xBF;
}
bool is_kelvin(std::string_view t, std::size_t i) {
  return i + 3 <= t.size() && byte_at(t, i) == 0xE2 && byte_at(t, i + 1) == 0x84 && byte_at(t, i + 2) == 0xAA;
}

Folded folded_at(std::string_view t, std::size_t i) {
  const unsigned char b = byte_at(t, i);
  if (b < 0x80) return {ascii_lower(b), 1};
  if (is_long_s(t, i)) return {'s', 2};
  if (is_kelvin(t, i)) return {'k', 3};
  return {0, 0};
}

Folded folded_before(std::string_view t, std::size_t end) {
  const unsigned char b = byte_at(t, end - 1);
  if (b < 0x80) return {ascii_lower(b), 1};
  if (end >= 2 && is_long_s(t, end - 2)) return {'s', 2};
  if (end >= 3 && is_kelvin(t, end - 3)) return {'k', 3};
  return {0, 0};
}

bool is_ascii_letter(char c) { return c >= 'a' && c <= 'z'; }
bool is_token_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// Bytes of text from i that equal the lower-case ASCII literal without regard to case, or npos.
std::size_t folded_match(std::string_view t, std::size_t i, std::string_view literal) {
  std::size_t j = i;
  for (char c : literal) {
    if (j >= t.size()) return npos;
    if (byte_at(t, j) < 0x80) {  // the common case, kept short
      if (ascii_lower(byte_at(t, j)) != c) return npos;
      ++j;
      continue;
    }
    const Folded f = folded_at(t, j);
    if (f.c != c) return npos;
    j += f.length;
  }
  return j - i;
}

// Where the literal starts when it ends at end (without regard to case), or npos.
std::size_t folded_match_before(std::string_view t, std::size_t end, std::string_view literal) {
  std::size_t j = end;
  for (auto c = literal.rbegin(); c != literal.rend(); ++c) {
    if (j == 0) return npos;
    const Folded f = folded_before(t, j);
    if (f.c != *c) return npos;
    j -= f.length;
  }
  return j;
}

// Length of the Unicode White_Space character that ends at end, or 0.
std::size_t space_before(std::string_view t, std::size_t end) {
  const unsigned char b = byte_at(t, end - 1);
  if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
  if (end >= 2 && byte_at(t, end - 2) == 0xC2 && (b == 0x85 || b == 0xA0)) return 2;
  if (end < 3) return 0;
  const unsigned char b0 = byte_at(t, end - 3), b1 = byte_at(t, end - 2);
  const bool space = (b0 == 0xE1 && b1 == 0x9A && b == 0x80) ||
                     (b0 == 0xE2 && b1 == 0x80 && (b <= 0x8A || b == 0xA8 || b == 0xA9 || b == 0xAF)) ||
                     (b0 == 0xE2 && b1 == 0x81 && b == 0x9F) || (b0 == 0xE3 && b1 == 0x80 && b == 0x80);
  return space ? 3 : 0;
}

// The ASCII members of the e-mail pattern's excluded class.
bool is_ascii_address_delimiter(unsigned char b) {
  return b == ' ' || (b >= '\t' && b <= '\r') || std::string_view("<>\"'(),;:=").find(static_cast<char>(b)) != npos;
}

// Where a credential word ends when the ':' or '=' at i follows it (an optional quote and white space
// between), else npos. Every credential word ends in one of these.
std::size_t credential_word_end(std::string_view t, std::size_t i) {
  std::size_t j = i;
  while (j > 0) {
    const std::size_t n = space_before(t, j);
    if (n == 0) break;
    j -= n;
  }
  if (j > 0 && (t[j - 1] == '"' || t[j - 1] == '\'')) --j;
  if (j == 0) return npos;
  const auto ends_with = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view word : words)
      if (folded_match_before(t, j, word) != npos) return j;
    return npos;
  };
  switch (folded_before(t, j).c) {  // most texts fail here
    case 'y':
      return ends_with({"key"});
    case 'n':
      return ends_with({"token", "authorization"});
    case 't':
      return ends_with({"secret"});
    case 'd':
      return ends_with({"password", "passwd"});
    case 'e':
      return ends_with({"cookie"});
    default:
      return npos;
  }
}

// The longest credential word has 13 characters; one more is the quote or boundary before it.
constexpr int kCredentialReach = 14;

bool is_separator(std::string_view t, std::size_t i) { return i < t.size() && (t[i] == '\\' || t[i] == '/'); }

// A drive path at the ':' at i: a letter before it, separators, a profile root, a separator.
bool drive_profile_path_at(std::string_view t, std::size_t i) {
  if (i == 0 || !is_ascii_letter(folded_before(t, i).c)) return false;
  std::size_t j = i + 1;
  while (is_separator(t, j)) ++j;
  if (j == i + 1) return false;
  std::size_t n = folded_match(t, j, "users");
  if (n == npos) n = folded_match(t, j, "documents and settings");
  return n != npos && is_separator(t, j + n);
}

// From the ':' of a drive path back to where its match can start: the letter (up to three bytes) and
// the extended-length prefix (four).
constexpr std::size_t kDriveReach = 7;
// From a service token's anchor back to where its match can start: "github_pat" and a boundary.
constexpr std::size_t kServiceTokenReach = 14;

// Where the service-token prefix with its anchor at i starts ("-" of sk- and xox?-, "_" of ghp_ and
// github_pat_, the k of akia), or npos.
std::size_t service_token_start(std::string_view t, std::size_t i) {
  switch (t[i]) {
    case '-': {
      if (const std::size_t w = folded_match_before(t, i, "sk"); w != npos) return w;
      if (i == 0) return npos;
      const Folded kind = folded_before(t, i);
      if (kind.c == 0 || std::string_view("baprs").find(kind.c) == npos) return npos;
      return folded_match_before(t, i - kind.length, "xox");
    }
    case '_':
      if (const std::size_t w = folded_match_before(t, i, "ghp"); w != npos) return w;
      return folded_match_before(t, i, "github_pat");
    default: {
      const Folded k = folded_at(t, i);
      const bool akia =
          k.c == 'k' && i > 0 && ascii_lower(byte_at(t, i - 1)) == 'a' && folded_match(t, i + k.length, "ia") != npos;
      return akia ? i - 1 : npos;
    }
  }
}

std::size_t boundary_start(std::string_view t, std::size_t word) { return word == 0 ? 0 : char_start_before(t, word); }

// Where matches of the credential word that ends at end can start, ascending: a compound word
// ("api_key", "client secret", "set-cookie") before the bare one it ends with.
void credential_starts(std::string_view t, std::size_t end, std::size_t from, RedactionSteps::Starts& starts) {
  struct Word {
    std::string_view last;
    std::array<std::string_view, 2> firsts;
  };
  static constexpr Word kWords[] = {
      {"key", {"api", "private"}}, {"token", {"access", "refresh"}}, {"secret", {"client", ""}},
      {"cookie", {"set-", ""}},    {"password", {"", ""}},           {"passwd", {"", ""}},
      {"authorization", {"", ""}},
  };
  for (const Word& word : kWords) {
    const std::size_t last = folded_match_before(t, end, word.last);
    if (last == npos) continue;
    for (std::string_view first : word.firsts) {
      if (first.empty()) continue;
      std::size_t w = folded_match_before(t, last, first);
      if (w == npos && first.back() != '-' && last > 0 && std::string_view("_ -").find(t[last - 1]) != npos)
        w = folded_match_before(t, last - 1, first);
      if (w != npos) starts.add(boundary_start(t, w), from);
    }
    starts.add(boundary_start(t, last), from);
    return;  // no two of the last words end alike
  }
}

}  // namespace

RedactionSteps::RedactionSteps(std::string folder) {
  add_step(Kind::email, &REDACTION_PATTERNS[0].regex());
  add_step(Kind::http_credential, &REDACTION_PATTERNS[1].regex());
  add_step(Kind::web_token, &REDACTION_PATTERNS[2].regex());
  add_step(Kind::service_token, &REDACTION_PATTERNS[3].regex());
  add_step(Kind::assignment, &REDACTION_PATTERNS[4].regex());
  add_step(Kind::private_key, &REDACTION_PATTERNS[5].regex());
  std::string p = std::move(folder);
  while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
  if (!p.empty()) {  // a value of nothing but separators names no folder
    std::string slashed = p, doubled;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (char c : p) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    RE2::Options options;
    options.set_log_errors(false);
    for (const std::string& form : {p, slashed, doubled}) {
      auto re = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(form), options);
      if (!re->ok()) continue;  // a form whose pattern cannot be built is skipped
      std::string lower;
      for (char c : form) {
        if (static_cast<unsigned char>(c) >= 0x80) break;
        lower += ascii_lower(static_cast<unsigned char>(c));
      }
      const bool ascii = lower.size() == form.size();
      add_step(ascii ? Kind::literal_form : Kind::regex_form, ascii ? nullptr : re.get(), std::move(lower));
      forms_.push_back(std::move(re));
    }
  }
  add_step(Kind::profile_path, &USER_PROFILE_PATTERN.regex());
}

RedactionSteps::~RedactionSteps() = default;

void RedactionSteps::add_step(Kind kind, const RE2* regex, std::string literal) {
  const std::uint32_t bit = 1u << steps_.size();
  const auto anchor = [&](std::string_view bytes) {
    for (char b : bytes) anchors_[static_cast<unsigned char>(b)] |= bit;
  };
  switch (kind) {
    case Kind::email:
      anchor("@");
      break;
    case Kind::http_credential:
      anchor("bB");
      break;
    case Kind::web_token:
      anchor("J");
      break;
    case Kind::service_token:
      anchor("-_kK\xE2");
      break;
    case Kind::assignment:
      anchor(":=");
      break;
    case Kind::private_key:
      anchor("-");
      break;
    case Kind::profile_path:
      anchor(":/");
      break;
    case Kind::literal_form:
    case Kind::regex_form:
      forms_mask_ |= bit;
      if (literal.empty()) {
        always_ |= bit;
      } else {
        const char c = literal[0];
        anchor(std::string(1, c));
        if (is_ascii_letter(c)) anchor(std::string(1, static_cast<char>(c & ~0x20)));
        if (c == 's') anchor("\xC5");
        if (c == 'k') anchor("\xE2");
      }
      break;
  }
  const bool profile = kind == Kind::literal_form || kind == Kind::regex_form || kind == Kind::profile_path;
  steps_.push_back({kind, regex, std::move(literal), profile ? kUserProfileText : kRedacted});
}

bool RedactionSteps::qualifies(const Step& step, std::string_view t, std::size_t i) const {
  switch (step.kind) {
    case Kind::email:
      return true;
    case Kind::http_credential:
      return folded_match(t, i, "bearer") != npos || folded_match(t, i, "basic") != npos;
    case Kind::web_token:
      return i >= 2 && t[i - 2] == 'e' && t[i - 1] == 'y';
    case Kind::service_token:
      return service_token_start(t, i) != npos;
    case Kind::assignment:
      return credential_word_end(t, i) != npos;
    case Kind::private_key:
      return folded_match(t, i, "-----begin ") != npos;
    case Kind::literal_form:
    case Kind::regex_form:
      return folded_match(t, i, step.literal) != npos;
    case Kind::profile_path:
      if (t[i] == ':') return drive_profile_path_at(t, i);
      return folded_match(t, i + 1, "users/") != npos || folded_match(t, i + 1, "home/") != npos;
  }
  return true;
}

// The first position from i whose byte is an anchor of one of the steps, or the text's end; eight
// bytes at a time while none of them is.
std::size_t RedactionSteps::skip_to_anchor(std::string_view t, std::size_t i, std::uint32_t steps) const {
  const auto* b = reinterpret_cast<const unsigned char*>(t.data());
  const auto& a = anchors_;
  while (i + 8 <= t.size() &&
         !((a[b[i]] | a[b[i + 1]] | a[b[i + 2]] | a[b[i + 3]] | a[b[i + 4]] | a[b[i + 5]] | a[b[i + 6]] | a[b[i + 7]]) &
           steps))
    i += 8;
  while (i < t.size() && !(a[b[i]] & steps)) ++i;
  return i;
}

// Which of the wanted steps have an anchor in text, in one pass for all of them, and where each
// step's first anchor is.
std::uint32_t RedactionSteps::candidates(std::string_view t, std::uint32_t wanted, Hints& first) const {
  std::uint32_t found = always_ & wanted;
  std::size_t i = 0;
  while (found != wanted) {
    const std::uint32_t open = wanted & ~found;
    i = skip_to_anchor(t, i, open);
    if (i >= t.size()) break;
    std::uint32_t bits = anchors_[byte_at(t, i)] & open;
    while (bits) {
      const int s = __builtin_ctz(bits);
      bits &= bits - 1;
      if (qualifies(steps_[static_cast<std::size_t>(s)], t, i)) {
        found |= 1u << s;
        first[static_cast<std::size_t>(s)] = i;
      }
    }
    ++i;
  }
  return found;
}

std::size_t RedactionSteps::next_anchor(std::size_t step, std::string_view t, std::size_t pos) const {
  const std::uint32_t bit = 1u << step;
  if (always_ & bit) return pos;
  for (std::size_t i = skip_to_anchor(t, pos, bit); i < t.size(); i = skip_to_anchor(t, i + 1, bit))
    if (qualifies(steps_[step], t, i)) return i;
  return npos;
}

// Where a match with its anchor at i can start, when that is known exactly (ascending); none for steps
// whose matches may start anywhere before their anchor.
RedactionSteps::Starts RedactionSteps::exact_starts(const Step& step, std::string_view t, std::size_t i,
                                                    std::size_t from) const {
  Starts starts;
  switch (step.kind) {
    case Kind::http_credential:
      starts.add(boundary_start(t, i), from);
      break;
    case Kind::service_token:
      starts.add(boundary_start(t, service_token_start(t, i)), from);
      break;
    case Kind::assignment:
      credential_starts(t, credential_word_end(t, i), from, starts);
      break;
    case Kind::private_key:
      starts.add(i, from);
      break;
    case Kind::profile_path:
      if (t[i] == '/') {
        starts.add(i, from);
      } else {  // the drive letter, or the extended-length prefix before it
        const std::size_t letter = char_start_before(t, i);
        const bool prefixed = letter >= from + 4 && t.substr(letter - 4, 4) == "\\\\?\\";
        starts.add(prefixed ? letter - 4 : letter, from);
      }
      break;
    default:
      starts.exact = false;
      break;
  }
  return starts;
}

// Where an unanchored search for the matches of the anchor at i, or of any later one, may start.
std::size_t RedactionSteps::search_start(const Step& step, std::string_view t, std::size_t i, std::size_t from) const {
  std::size_t start = i;
  switch (step.kind) {
    case Kind::email:  // an address lies in one run of characters outside the excluded class
      while (start > from && !is_ascii_address_delimiter(byte_at(t, start - 1))) --start;
      return start;
    case Kind::http_credential:
      return std::max(boundary_start(t, i), from);
    case Kind::web_token:
      return std::max(i == 2 ? 0 : char_start_before(t, i - 2), from);
    case Kind::service_token:
      return back_from(t, i, kServiceTokenReach, from);
    case Kind::assignment:
      start = credential_word_end(t, i);
      for (int k = 0; k < kCredentialReach && start > from; ++k) start = char_start_before(t, start);
      return std::max(start, from);
    case Kind::profile_path:
      return back_from(t, i, kDriveReach, from);
    default:
      return start;
  }
}

// The span that a match [ms, me) replaces. Where a word boundary was consumed, the span starts after
// the character before the word (unless the word starts the text) and ends before the character
// after the token (unless the token ends the text); a quoted credential word keeps its quote.
RedactionSteps::Span RedactionSteps::replaced_span(const Step& step, std::string_view t, std::size_t ms,
                                                   std::size_t me) const {
  const auto after_boundary = [&](bool word_first) { return ms == 0 && word_first ? 0 : ms + char_length(t, ms); };
  const auto before_boundary = [&](bool token_char) {
    return me == t.size() && token_char ? me : char_start_before(t, me);
  };
  const Folded first = folded_at(t, 0);
  switch (step.kind) {
    case Kind::http_credential:
      return {after_boundary(first.c == 'b'), me};
    case Kind::web_token:
      return {after_boundary(t[0] == 'e'), before_boundary(is_token_char(ascii_lower(byte_at(t, me - 1))))};
    case Kind::service_token:
      return {after_boundary(first.c != 0 && std::string_view("sgxa").find(first.c) != npos),
              before_boundary(is_token_char(folded_before(t, me).c))};
    case Kind::assignment:
      if (t[ms] == '"' || t[ms] == '\'') return {ms, me};
      return {after_boundary(is_ascii_letter(first.c)), me};
    default:
      return {ms, me};
  }
}

// The leftmost match at or after scan (the search may look at the character before, from), as the
// span it replaces. A step's matches all contain its anchor, so RE2 runs only at anchors: anchored
// where the start is known, else unanchored from the first anchor's reach. A failed anchored attempt
// may have read far ahead, so after a few the step searches unanchored, as the first implementation
// did, and its work on hostile texts stays linear.
std::optional<RedactionSteps::Span> RedactionSteps::find(std::size_t step_index, std::string_view t, std::size_t scan,
                                                         std::size_t from, int& misses) const {
  const Step& step = steps_[step_index];
  const re2::StringPiece whole(t.data(), t.size());
  re2::StringPiece m;
  for (std::size_t anchor = next_anchor(step_index, t, scan); anchor != npos;
       anchor = next_anchor(step_index, t, anchor + 1)) {
    if (step.kind == Kind::literal_form) return Span{anchor, anchor + folded_match(t, anchor, step.literal)};
    const Starts starts = misses < kMaxMisses ? exact_starts(step, t, anchor, from) : Starts{.exact = false};
    if (starts.exact) {
      for (std::size_t k = 0; k < starts.count && misses < kMaxMisses; ++k) {
        if (step.regex->Match(whole, starts.at[k], t.size(), RE2::ANCHOR_START, &m, 1))
          return replaced_span(step, t, starts.at[k], starts.at[k] + m.size());
        ++misses;
      }
      if (misses < kMaxMisses) continue;
    }
    if (!step.regex->Match(whole, search_start(step, t, anchor, from), t.size(), RE2::UNANCHORED, &m, 1))
      return std::nullopt;
    const auto ms = static_cast<std::size_t>(m.data() - t.data());
    return replaced_span(step, t, ms, ms + m.size());
  }
  return std::nullopt;
}

// The replacement loop of every step: leftmost match, continue after its end, never overlapping.
bool RedactionSteps::replace_all(std::size_t step, std::string& text, std::size_t hint) const {
  const bool looks_behind = steps_[step].kind == Kind::http_credential || steps_[step].kind == Kind::web_token ||
                            steps_[step].kind == Kind::service_token || steps_[step].kind == Kind::assignment;
  const std::string_view t = text;
  std::string out;
  bool replaced = false;
  std::size_t pos = 0, copied = 0;
  int misses = 0;
  while (pos <= t.size()) {
    const std::size_t from = looks_behind && pos > 0 ? char_start_before(t, pos) : pos;
    const auto span = find(step, t, std::max(pos, hint), from, misses);
    if (!span) break;
    const std::size_t start = std::max(span->first, pos);  // a quote before pos belonged to the previous match
    const std::size_t end = std::max(span->second, start);
    if (!replaced) out.reserve(t.size());
    replaced = true;
    out.append(t.substr(copied, start - copied));
    out += steps_[step].replacement;
    copied = end;
    if (end > start) {
      pos = end;
    } else if (end < t.size()) {
      pos = end + char_length(t, end);
      out.append(t.substr(end, pos - end));
      copied = pos;
    } else {
      break;
    }
  }
  if (!replaced) return false;
  out.append(t.substr(copied));
  text = std::move(out);
  return true;
}

void RedactionSteps::apply(std::string& text) const {
  Hints first{};
  std::uint32_t maybe = candidates(text, (1u << steps_.size()) - 1, first);
  bool shifted = false;
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (!(maybe & (1u << i)) || !replace_all(i, text, shifted ? 0 : first[i])) continue;
    // "[redacted]" and "%USERPROFILE%" complete no literal of a fixed step, so a replacement can only
    // break their anchors; a profile form, though, may be anything.
    shifted = true;
    maybe |= forms_mask_;
  }
}

namespace {

// The value of an environment entry "NAME=value" for the given "NAME=", else null.
const char* after_name(const char* entry, std::string_view name) {
  for (char c : name)
    if (*entry++ != c) return nullptr;  // stops at the entry's NUL too
  return entry;
}

// Where the last walk over the environment found the profile variable. setenv and putenv of a new
// name append an entry, setenv of a known one puts a new entry pointer in its place, unsetenv
// shifts the entries after the removed one: while the array, its length, its last entry and the
// entry found are all where they were, a walk would find the same entry. Its value is compared
// as well, for a putenv string changed in place. Walking the whole environment for every line
// would cost a fifth of the redaction of a line that holds no secret.
struct EnvironmentMark {
  char** array = nullptr;
  std::size_t count = 0;
  const char* last = nullptr;
  std::size_t found_at = 0;
  const char* found = nullptr;  // the entry, "NAME=value"; null for none
  const char* value = nullptr;

  bool still_holds() const {
    if (array == nullptr || environ != array || array[count] != nullptr) return false;
    if (count > 0 && array[count - 1] != last) return false;
    return found == nullptr || array[found_at] == found;
  }
};

// getenv("USERPROFILE"), else getenv("HOME"), in one pass over the environment.
EnvironmentMark walk_environment() {
  EnvironmentMark mark;
  mark.array = environ;
  bool profile = false;
  for (char** entry = environ; entry && *entry; ++entry, ++mark.count) {
    const char* e = *entry;
    const char* value = nullptr;
    if (!profile && e[0] == 'U' && (value = after_name(e, "USERPROFILE="))) {
      profile = true;
    } else if (!profile && !mark.found && e[0] == 'H') {
      value = after_name(e, "HOME=");
    }
    if (value) {
      mark.found_at = mark.count;
      mark.found = e;
      mark.value = value;
    }
    mark.last = e;
  }
  return mark;
}

}  // namespace

const RedactionSteps& current_redaction_steps() {
  thread_local EnvironmentMark mark;
  thread_local std::string cached_value;
  thread_local std::unique_ptr<RedactionSteps> cached;
  if (!mark.still_holds()) mark = walk_environment();
  const char* value = mark.value ? mark.value : "";
  if (!cached || std::strcmp(value, cached_value.c_str()) != 0) {
    cached_value = value;
    cached = std::make_unique<RedactionSteps>(to_valid_utf8(cached_value));
  }
  return *cached;
}

}  // namespace mirval
