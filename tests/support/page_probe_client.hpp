#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirval::test {

// One question to the page probe of the test-only program (helpers/page_probe.hpp): `body` is the
// body of an async function run in the page; the answer's "value", if it came.
std::optional<std::string> ask_page_probe(const std::filesystem::path& socket_path, const std::string& body);

}  // namespace mirval::test
