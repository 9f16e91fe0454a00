#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/app_context.hpp"

namespace mirval::test {

// Opens GTK on the test's X display the way the shell does.
void init_gtk_for_tests();

// Runs the main loop until `done` is true or the limit passes; returns `done()`.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));
void spin_for(std::chrono::milliseconds period);

// An asset table for one test page: its inline scripts hashed as the build does. `shipped`
// (when given) replaces the page text after hashing, to model a page that was altered.
class TestAssets {
 public:
  explicit TestAssets(const std::string& html, const std::string& shipped = {});
  AppContext context() const;

 private:
  std::vector<std::string> compressed_;
  std::vector<std::string> hash_texts_;
  std::vector<std::string_view> hashes_;
  std::vector<AssetEntry> entries_;
  std::vector<PageHashes> pages_;
  GeneratedAssets generated_{};
};

// Runs an async function body in the page and returns its result as text ("" on error, with
// the error in `error`).
std::string run_in_page(WebKitWebView* view, const std::string& body, std::string* error = nullptr,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

bool wait_for_load(WebKitWebView* view);

// What WebKit itself reports about the pages the view shows: every content-policy violation and
// every script error (an uncaught exception or an unhandled rejection), one text each. Start the
// collection before the load; read it at any time after.
void collect_page_problems(WebKitWebView* view);
std::vector<std::string> page_problems(WebKitWebView* view);

// Loads the address and waits until it has finished or failed; the failure's text, or "" when it
// loaded.
std::string load_and_wait(WebKitWebView* view, const std::string& uri);

// Saves what the X screen shows into build/test-output/<name>.png.
void save_screenshot(const std::string& name);

}  // namespace mirval::test
