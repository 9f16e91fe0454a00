#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace mirval::test {

// One question to the page probe of the test-only program (helpers/page_probe.hpp): `body` is the
// body of an async function run in the page. The answer's "value", or what came instead: no
// socket, a refused connection, an error reply, a connection closed without a reply, or silence
// for `wait` (with whether the program read the question at all).
Result<std::string> ask_page_probe(const std::filesystem::path& socket_path, const std::string& body,
                                   std::chrono::milliseconds wait = std::chrono::seconds(30));

}  // namespace mirval::test
