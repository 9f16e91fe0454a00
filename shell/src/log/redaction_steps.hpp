#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace mirval {

// The steps of redact_log_text after the line breaks: the six fixed patterns, the three forms of the
// profile folder and the profile pattern, in that order, each replacing all its matches in the
// result of the one before.
//
// Most log lines hold no secret, so a step runs RE2 only where a literal that every one of its
// matches must contain occurs ("@", "eyJ", "sk-", ...: an anchor byte and a check of the bytes
// around it). RE2 is asked for the whole match only, which is several times cheaper than asking for
// the groups; where a word boundary was consumed, the replaced span follows from the characters at
// the match's two ends. Case-insensitive literal checks fold as RE2 does: besides the ASCII pairs,
// U+212A folds to k and U+017F to s.
class RedactionSteps {
 public:
  // The profile folder as well-formed UTF-8; empty for none.
  explicit RedactionSteps(std::string folder);
  ~RedactionSteps();
  RedactionSteps(const RedactionSteps&) = delete;
  RedactionSteps& operator=(const RedactionSteps&) = delete;

  // Runs every step over text, which is well-formed UTF-8 without line breaks or NULs.
  void apply(std::string& text) const;

  // Where matches can start, ascending, when known exactly.
  struct Starts {
    std::array<std::size_t, 3> at{};
    std::size_t count = 0;
    bool exact = true;
    void add(std::size_t s, std::size_t from) {
      if (s >= from && s != std::string_view::npos && (count == 0 || s > at[count - 1])) at[count++] = s;
    }
  };

 private:
  enum class Kind : std::uint8_t {
    email,
    http_credential,
    web_token,
    service_token,
    assignment,
    private_key,
    literal_form,  // an ASCII profile form, matched without RE2
    regex_form,    // a profile form with other characters; its ASCII prefix is the literal
    profile_path,
  };
  struct Step {
    Kind kind;
    const re2::RE2* regex;  // null for literal forms
    std::string literal;    // lower-case; the form or its ASCII prefix
    std::string_view replacement;
  };
  using Span = std::pair<std::size_t, std::size_t>;

  void add_step(Kind kind, const re2::RE2* regex, std::string literal = {});
  using Hints = std::array<std::size_t, 16>;
  std::size_t skip_to_anchor(std::string_view text, std::size_t i, std::uint32_t steps) const;
  std::uint32_t candidates(std::string_view text, std::uint32_t wanted, Hints& first) const;
  bool qualifies(const Step& step, std::string_view text, std::size_t i) const;
  std::size_t next_anchor(std::size_t step, std::string_view text, std::size_t pos) const;
  Starts exact_starts(const Step& step, std::string_view text, std::size_t i, std::size_t from) const;
  std::size_t search_start(const Step& step, std::string_view text, std::size_t i, std::size_t from) const;
  Span replaced_span(const Step& step, std::string_view text, std::size_t ms, std::size_t me) const;
  std::optional<Span> find(std::size_t step, std::string_view text, std::size_t scan, std::size_t from,
                           int& misses) const;
  bool replace_all(std::size_t step, std::string& text, std::size_t hint) const;

  static constexpr int kMaxMisses = 8;  // failed anchored attempts of one step over one text

  std::vector<std::unique_ptr<re2::RE2>> forms_;
  std::vector<Step> steps_;
  std::array<std::uint32_t, 256> anchors_{};  // per byte: the steps it can be an anchor of
  std::uint32_t always_ = 0;                  // steps without an anchor
  std::uint32_t forms_mask_ = 0;
};

// The steps for the current value of USERPROFILE, else HOME; rebuilt on the thread when it changes.
const RedactionSteps& current_redaction_steps();

}  // namespace mirval
