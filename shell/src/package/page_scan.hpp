#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace mirval {

// Fixed tokens the build writes into the page and every load replaces by a fresh number.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MIRVAL_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__MIRVAL_SCRIPT_NONCE__";

// The page as the build ships it: every inline style element carries the style nonce
// placeholder, and the exact text of every inline script is kept, in document order.
struct PreparedPage {
  std::string html;
  std::vector<std::string> scripts;
};

// Fails when the page breaks what the policy relies on: a script loaded by address, a style
// element that already names a nonce, a placeholder anywhere in the source, or an unclosed element.
Result<PreparedPage> prepare_page(std::string_view html);

// The inline script texts of a page, exactly as they stand between their tags.
Result<std::vector<std::string>> inline_scripts(std::string_view html);

}  // namespace mirval
