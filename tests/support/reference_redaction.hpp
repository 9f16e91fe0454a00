#pragma once

#include <string>
#include <string_view>

namespace mirval::test {

// The first implementation of redact_log_text: every fixed pattern asked for its marker groups, one
// RE2::Set pass telling which steps can match. Slow but plainly right; the fast one must give the
// same bytes for every input. Reads USERPROFILE / HOME as the real one does.
std::string reference_redact_log_text(std::string_view text);

// The first filter_log_message: the length limit, then the allowed shapes.
std::string reference_filter_log_message(std::string_view text);

}  // namespace mirval::test
