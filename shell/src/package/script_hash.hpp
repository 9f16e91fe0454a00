#pragma once

#include <string>
#include <string_view>

namespace mirval {

// The policy source that admits one inline script: "'sha256-" + Base64(SHA-256(text)) + "'".
std::string script_hash_source(std::string_view text);

}  // namespace mirval
