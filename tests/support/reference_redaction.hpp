#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/redaction.hpp"

namespace mirval::test {

// A line of the log's entry form: its stamp, level and message are the three groups.
extern const FixedPattern LOG_LINE_PATTERN;

// The capturing groups of the pattern's first match (empty views for groups that took no part).
std::optional<std::vector<std::string_view>> captures(const FixedPattern& pattern, std::string_view text);

// Every leftmost, non-overlapping match of the pattern replaced by the literal replacement, over the
// span its marker groups give.
std::string replace_all(const FixedPattern& pattern, std::string_view text, std::string_view replacement);

// The first implementation of redact_log_text: every fixed pattern asked for its marker groups, one
// RE2::Set pass telling which steps can match. Slow but plainly right; the fast one must give the
// same bytes for every input. Reads USERPROFILE / HOME as the real one does.
std::string reference_redact_log_text(std::string_view text);

// The first filter_log_message: the length limit, then the allowed shapes.
std::string reference_filter_log_message(std::string_view text);

}  // namespace mirval::test
