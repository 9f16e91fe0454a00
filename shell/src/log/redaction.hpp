#pragma once

#include <array>
#include <mutex>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace mirval {

// One of the program's fixed regular expressions, compiled on first use (safely from any number of
// threads) and shared read-only afterwards. Patterns work on UTF-8; `redact_log_text` always
// returns well-formed UTF-8, so its output is fit for all of them.
//
// RE2's \s and \b are ASCII-only, so the sources use {s} for Unicode White_Space (bare inside a
// class, bracketed outside), {w} / {nw} for a Unicode word / non-word character (letters, marks,
// decimal digits, connector punctuation). A word boundary is written by consuming the character on
// its far side; empty marker groups then say where the replaced span starts and ends:
// groups 1..start_markers mark the span's start (first one that took part wins), later groups its
// end. Searches that need the character before the scan position start one character early.
class FixedPattern {
 public:
  constexpr FixedPattern(std::string_view source, int start_markers = 0, bool looks_behind = false)
      : source_(source), start_markers_(start_markers), looks_behind_(looks_behind) {}
  FixedPattern(const FixedPattern&) = delete;
  FixedPattern& operator=(const FixedPattern&) = delete;

  // Whether the pattern matches somewhere in text (its ^ and $ anchor it where it has them).
  bool matches(std::string_view text) const;

  const re2::RE2& regex() const;
  int start_markers() const { return start_markers_; }
  bool looks_behind() const { return looks_behind_; }

 private:
  std::string_view source_;
  int start_markers_;
  bool looks_behind_;
  mutable std::once_flag once_;
  mutable const re2::RE2* regex_ = nullptr;  // built once, kept for the life of the process
};

extern const std::array<FixedPattern, 6> REDACTION_PATTERNS;
extern const FixedPattern USER_PROFILE_PATTERN;
extern const FixedPattern ALLOWED_MESSAGE_PATTERN;
extern const FixedPattern VERSION_PATTERN;
extern const FixedPattern UPDATE_FAILURE_LINE_PATTERN;

inline constexpr std::size_t kMaxLogMessageBytes = 512;
inline constexpr std::string_view kRedacted = "[redacted]";
inline constexpr std::string_view kRedactedMessage = "[redacted message]";
inline constexpr std::string_view kUserProfileText = "%USERPROFILE%";

// Removes line breaks, NULs, credentials, tokens, e-mail addresses, private keys and profile paths.
// Ill-formed UTF-8 becomes U+FFFD first. The profile folder is $USERPROFILE, else $HOME.
std::string redact_log_text(std::string_view text);

// The text when it is at most 512 bytes and of a known shape, else "[redacted message]".
std::string filter_log_message(std::string_view text);

}  // namespace mirval
