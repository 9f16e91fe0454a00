#pragma once

#include <string>
#include <string_view>

namespace mirval {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as well-formed UTF-8: every maximal ill-formed subsequence becomes one U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Length in bytes of the well-formed sequence starting at bytes[i], or 0 when none starts there.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// The text without characters of the Unicode White_Space property at either end.
std::string_view trim_unicode_space(std::string_view text);

// The longest prefix holding at most `count` characters (scalar values). Expects valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace mirval
