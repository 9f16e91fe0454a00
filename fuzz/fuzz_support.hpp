#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace mirval::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A promise the code under test broke: says which, with the text involved, and stops the run so
// libFuzzer keeps the input.
inline void check(bool holds, const char* promise, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", promise);
  if (!detail.empty()) std::fprintf(stderr, "  with: %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// The text before the first `separator` and the text after it (empty when there is none): targets
// that take two inputs read them from one.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text, char separator) {
  const auto at = text.find(separator);
  if (at == std::string_view::npos) return {text, {}};
  return {text.substr(0, at), text.substr(at + 1)};
}

// The profile folder redaction removes, with every form its steps know: backslashes, a dot, upper
// and lower case. Set before the first line is redacted.
inline void use_fuzz_profile_folder() { setenv("USERPROFILE", R"(C:\Users\Fuzz.User)", 1); }

}  // namespace mirval::fuzz
