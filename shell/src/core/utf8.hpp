#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirval {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every invalid sequence (each maximal ill-formed subpart) replaced by
// U+FFFD, the way browsers and most decoders do it.
std::string utf8_lossy(std::string_view bytes);

// The text without characters of the Unicode White_Space property at either end. Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The longest prefix holding at most `count` characters (scalar values). Expects valid UTF-8.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

}  // namespace mirval
