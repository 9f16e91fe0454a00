/*
 * Redacts log text by running a list of patterns over it one after another, each working on the
 * result of the one before. The text is first cleaned of invalid UTF-8 and line breaks, then a
 * combined pattern set tells which steps can match, so that the others are skipped. The compiled
 * steps depend on the user's profile folder and are cached until that folder changes. A separate
 * filter lets a whole message through or replaces it entirely.
 */
#include "support/reference_redaction.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/utf8.hpp"
#include "log/redaction.hpp"

namespace mirval::test {
namespace {

RE2::Options pattern_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Needs pos > 0. Steps back over at most three continuation bytes, as a UTF-8 character has at
// most four bytes: after a two-byte character at 0, pos 2 gives 0.
std::size_t previous_char_start(std::string_view text, std::size_t pos) {
  std::size_t i = pos - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

// The leftmost-first, non-overlapping replacement loop, which asks for the marker groups.
std::string replace_matches(const RE2& re, std::string_view text, std::string_view replacement, int start_markers,
                            bool looks_behind) {
  // Groups 1 to start_markers mark where the replacement starts, the rest where it ends. If no
  // group of a kind took part, that edge of the whole match stands.
  const int groups = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece whole(text.data(), text.size());
  const auto offset = [&](const re2::StringPiece& s) { return static_cast<std::size_t>(s.data() - text.data()); };
  std::string out;
  bool replaced = false;
  std::size_t pos = 0, copied = 0;
  while (pos <= text.size()) {
    // RE2 has no lookbehind, so a pattern that needs the preceding character must match it; the
    // search therefore starts one character early.
    const std::size_t from = looks_behind && pos > 0 ? previous_char_start(text, pos) : pos;
    if (!re.Match(whole, from, text.size(), RE2::UNANCHORED, m.data(), groups + 1)) break;
    std::size_t start = offset(m[0]), end = start + m[0].size();
    // The first marker of each kind that took part decides.
    for (int g = 1; g <= start_markers; ++g) {
      if (m[g].data()) {
        start = offset(m[g]);
        break;
      }
    }
    for (int g = start_markers + 1; g <= groups; ++g) {
      if (m[g].data()) {
        end = offset(m[g]);
        break;
      }
    }
    start = std::max(start, pos);  // a quote before pos belonged to the previous match
    end = std::max(end, start);
    if (!replaced) out.reserve(text.size());
    replaced = true;
    out.append(text.substr(copied, start - copied));
    out += replacement;
    copied = end;
    if (end > start) {
      pos = end;
    } else if (end < text.size()) {
      // After an empty match one whole character is copied and passed over; otherwise the same
      // match would be found again without end. The minimum of 1 keeps the loop moving whatever
      // length is reported.
      pos = end + std::max<std::size_t>(1, utf8_sequence_length(text, end));
      out.append(text.substr(end, pos - end));
      copied = pos;
    } else {
      break;
    }
  }
  if (!replaced) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

// Every match of a profile form, leftmost first and never overlapping, replaced.
std::string replace_form(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  std::size_t pos = 0;
  // A form is a quoted, non-empty literal, so each match moves pos forward.
  while (pos <= text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += kUserProfileText;
    pos = start + m.size();
  }
  return out.append(text.substr(std::min(pos, text.size())));
}

// The six fixed patterns, the three forms of the profile folder and the profile pattern, with one
// RE2::Set pass that tells which of them can match at all.
class Steps {
 public:
  explicit Steps(std::string folder) : folder_(std::move(folder)) {
    std::string p = folder_;
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    // A folder made only of separators, such as "/", leaves nothing here and gets no forms; an
    // empty form would match everywhere.
    if (!p.empty()) {
      std::string slashed = p, doubled;
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      for (char c : p) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
      for (const std::string& form : {p, slashed, doubled}) {
        auto re = std::make_unique<RE2>("(?i)" + RE2::QuoteMeta(form), pattern_options());
        if (re->ok()) forms_.push_back(std::move(re));
      }
    }
    auto set = std::make_unique<RE2::Set>(pattern_options(), RE2::UNANCHORED);
    bool added = true;
    // The set numbers its patterns in the order they are added, so a hit is also the index of its
    // step. If any pattern cannot be added, any_ stays null and every step is tried.
    for (int i = 0; i < count(); ++i) added = added && set->Add(regex(i).pattern(), nullptr) >= 0;
    if (added && set->Compile()) any_ = std::move(set);
  }

  const std::string& folder() const { return folder_; }
  // The 1 is the profile pattern, which comes last: the exact folder forms are replaced before the
  // general pattern runs.
  int count() const { return static_cast<int>(REDACTION_PATTERNS.size() + forms_.size()) + 1; }

  std::optional<std::vector<int>> matching(std::string_view text) const {
    if (!any_) return std::nullopt;
    std::vector<int> hits;
    RE2::Set::ErrorInfo error{};
    // Match returns false both for no hit and for an error. No hit gives an empty list, which
    // skips every step; an error gives no list, which skips none.
    if (!any_->Match(re2::StringPiece(text.data(), text.size()), &hits, &error) && error.kind != RE2::Set::kNoError)
      return std::nullopt;
    // The caller looks steps up by binary search, which needs them in order.
    std::sort(hits.begin(), hits.end());
    return hits;
  }

  std::string apply(int i, std::string_view text) const {
    if (i < static_cast<int>(REDACTION_PATTERNS.size())) return replace_all(REDACTION_PATTERNS[i], text, kRedacted);
    if (i == count() - 1) return replace_all(USER_PROFILE_PATTERN, text, kUserProfileText);
    return replace_form(regex(i), text);
  }

 private:
  const RE2& regex(int i) const {
    if (i < static_cast<int>(REDACTION_PATTERNS.size())) return REDACTION_PATTERNS[i].regex();
    if (i == count() - 1) return USER_PROFILE_PATTERN.regex();
    return *forms_[static_cast<std::size_t>(i) - REDACTION_PATTERNS.size()];
  }

  std::string folder_;
  std::vector<std::unique_ptr<RE2>> forms_;
  std::unique_ptr<RE2::Set> any_;
};

// Callers share ownership, so steps in use survive when another thread replaces the cached ones
// for a different folder.
std::shared_ptr<const Steps> steps_for(const std::string& folder) {
  static std::mutex mutex;
  static std::shared_ptr<const Steps> cached;
  std::lock_guard lock(mutex);
  if (!cached || cached->folder() != folder) cached = std::make_shared<Steps>(folder);
  return cached;
}

std::string profile_folder() {
  // A USERPROFILE that is set but empty still wins over HOME, and then there are no folder forms.
  const char* value = std::getenv("USERPROFILE");
  if (!value) value = std::getenv("HOME");
  return value ? to_valid_utf8(value) : std::string();
}

}  // namespace

constinit const FixedPattern LOG_LINE_PATTERN{
    R"re(^([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]{1,9})?Z) (INFO|WARN|ERROR) (.*)$)re"};

std::optional<std::vector<std::string_view>> captures(const FixedPattern& pattern, std::string_view text) {
  const RE2& re = pattern.regex();
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m.data(),
                static_cast<int>(m.size())))
    return std::nullopt;
  std::vector<std::string_view> out;
  // A group that took no part becomes an empty view with a non-null pointer. The views point into
  // text, which must outlive them.
  for (std::size_t g = 1; g < m.size(); ++g) out.emplace_back(m[g].data() ? m[g].data() : "", m[g].size());
  return out;
}

std::string replace_all(const FixedPattern& pattern, std::string_view text, std::string_view replacement) {
  return replace_matches(pattern.regex(), text, replacement, pattern.start_markers(), pattern.looks_behind());
}

std::string reference_redact_log_text(std::string_view text) {
  std::string out = to_valid_utf8(text);
  // One byte replaces one byte, so the length stays the same and a CR LF pair becomes two spaces.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\0' || c == '\n' || c == '\r'; }, ' ');
  const auto shared = steps_for(profile_folder());
  const Steps& steps = *shared;
  auto hits = steps.matching(out);
  for (int i = 0; i < steps.count(); ++i) {
    if (hits && !std::binary_search(hits->begin(), hits->end(), i)) continue;
    std::string next = steps.apply(i, out);
    if (next == out) continue;
    out = std::move(next);
    // A replacement may create or remove matches for later steps, so the set is asked again; steps
    // already passed are not repeated.
    hits = steps.matching(out);
  }
  return out;
}

std::string reference_filter_log_message(std::string_view text) {
  // The size is checked first, so the pattern never runs over an oversized message; one of exactly
  // kMaxLogMessageBytes is still matched.
  if (text.size() > kMaxLogMessageBytes || !ALLOWED_MESSAGE_PATTERN.matches(text)) return std::string(kRedactedMessage);
  return std::string(text);
}

}  // namespace mirval::test
