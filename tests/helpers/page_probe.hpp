#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>

namespace mirval::test {

// Listens on a Unix socket at `path` for the tests' questions about the page: each connection
// sends one line, a JSON string holding the body of an async function, which runs in the page;
// the answer is one line, {"value": text} with what it returned (as text) or {"error": text}.
// The view and the listener live as long as the program.
void serve_page_probe(WebKitWebView* view, const std::filesystem::path& path);

}  // namespace mirval::test
