/*
 * Lets a test drive a WebKit view on its own thread: it serves pages from memory, runs scripts in
 * them, waits for loads, gathers page errors and saves the screen. Waiting rests on spin_until,
 * which turns the GLib main loop itself, so signals and asynchronous results arrive during the
 * wait. GTK has to be initialised before a view is made. collect_page_problems has to come before
 * the load whose problems page_problems then reads through run_in_page.
 */
#include "e2e/webkit_harness.hpp"

#include <brotli/encode.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "package/page_scan.hpp"
#include "package/script_hash.hpp"

namespace mirval::test {

void init_gtk_for_tests() {
  // Takes effect only before the display is opened, so it precedes the init. The check variant
  // returns false without a display, where gtk_init would end the whole test program.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    throw std::runtime_error("no X display: run the window tests under an X server (tools/dev test starts them)");
}

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. The limit is looked at between turns of the loop and does not interrupt a callback that
// runs long.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // The turn does not block, so the condition and the limit are still tested when no event
    // comes. The 2 ms sleep happens only when nothing was dispatched, which keeps an idle wait
    // from using a full core.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

void spin_for(std::chrono::milliseconds period) {
  const auto end = std::chrono::steady_clock::now() + period;
  // The extra second keeps the limit from ending the wait first: for 300 ms the condition holds
  // after 300 ms and the limit would come at 1300 ms.
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, period + std::chrono::seconds(1));
}

namespace {

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Goes in as the room in the buffer and comes out as the number of bytes written; the resize
  // then cuts off the unused tail.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A view, not a copy: the string must outlive the span and stay unchanged.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

// The script hashes are taken from html even when another page is given as shipped. A test can
// thus serve a page whose scripts do not match the hashes listed for it; with shipped empty, page
// and hashes belong together.
TestAssets::TestAssets(const std::string& html, const std::string& shipped) {
  auto page = prepare_page(html);
  if (!page) throw std::runtime_error(page.error());
  for (const auto& script : page.value().scripts) hash_texts_.push_back(script_hash_source(script));
  for (const auto& text : hash_texts_) hashes_.emplace_back(text);
  const std::string served = shipped.empty() ? page.value().html : prepare_page(shipped).value().html;
  compressed_ = {brotli(served), brotli("notes\n")};
  // The spans point into the strings of compressed_, so those have to be in place first and must
  // not be replaced afterwards.
  entries_ = {{"/index.html", bytes_of(compressed_[0])}, {"/whats-new.txt", bytes_of(compressed_[1])}};
  pages_ = {{"/index.html", hashes_}};
  generated_.entries = entries_;
  generated_.page_hashes = pages_;
}

// Only the assets are the test's own; configuration, permissions and window icon are those the
// program is built with.
AppContext TestAssets::context() const {
  AppContext real = generated_context();
  return AppContext{real.config, real.permissions, EmbeddedAssets(generated_), real.window_icon};
}

// The body is run as the body of a function, so it needs a return to give a value; a returned
// promise is awaited. The result arrives as text, so 42 becomes "42" and a missing return
// "undefined". A script that throws gives an empty value and its message in error, which is set to
// empty on success.
std::string run_in_page(WebKitWebView* view, const std::string& body, std::string* error,
                        std::chrono::milliseconds limit) {
  struct Outcome {
    bool done = false;
    std::string value, error;
  } outcome;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& out = *static_cast<Outcome*>(data);
        GError* failure = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
        if (value) {
          char* text = jsc_value_to_string(value);
          out.value = text;
          g_free(text);
          g_object_unref(value);
        } else {
          out.error = failure ? failure->message : "unknown";
          if (failure) g_error_free(failure);
        }
        out.done = true;
      },
      &outcome);
  if (!spin_until([&] { return outcome.done; }, limit)) outcome.error = "no answer in time";
  if (error) *error = outcome.error;
  return outcome.value;
}

// Waits for the next load to finish, so it is called while one is pending: a load that ended
// earlier is not noticed. WebKit reports a failed load as finished too, so true does not prove
// that the page arrived; load_and_wait tells the two apart.
bool wait_for_load(WebKitWebView* view) {
  bool finished = false;
  const gulong id =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                       }),
                       &finished);
  const bool ok = spin_until([&] { return finished; });
  // The handler writes to a local of this function, so it must be gone before the return, also
  // when the wait ran out.
  g_signal_handler_disconnect(view, id);
  return ok;
}

namespace {

// Runs before the page's own scripts, in its world; a user script is not bound by the page's policy.
constexpr const char* kProblemCollector = R"JS((() => {
  const seen = [];
  Object.defineProperty(window, "__mirvalTestProblems", { value: seen });
  document.addEventListener("securitypolicyviolation",
                            (e) => seen.push("policy violation: " + e.violatedDirective + " " + e.blockedURI), true);
  window.addEventListener("error", (e) => {
    if (e instanceof ErrorEvent) seen.push("script error: " + e.message + " (" + e.filename + ":" + e.lineno + ")");
  }, true);
  window.addEventListener("unhandledrejection", (e) => seen.push("unhandled rejection: " + String(e.reason)));
})();)JS";

}  // namespace

// Reaches only documents loaded after this call, since the script is injected at the start of a
// document, and only the top frame. The content manager keeps its own reference, so ours is
// dropped here.
void collect_page_problems(WebKitWebView* view) {
  WebKitUserScript* script = webkit_user_script_new(kProblemCollector, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

// An empty list means the collector ran and saw nothing. When the list cannot be read or the
// collector is absent, that itself is returned as a problem, so a test expecting an empty list
// does not pass by accident.
std::vector<std::string> page_problems(WebKitWebView* view) {
  std::string error;
  const std::string listed = run_in_page(view, "return JSON.stringify(window.__mirvalTestProblems || null);", &error);
  if (!error.empty()) return {"the problems could not be read: " + error};
  // Parsing without exceptions gives a discarded value for text that is not JSON, and the array
  // check below catches it together with null.
  const auto parsed = nlohmann::json::parse(listed, nullptr, false);
  if (!parsed.is_array()) return {"the problem collector did not run in this page"};
  return parsed.get<std::vector<std::string>>();
}

std::string load_and_wait(WebKitWebView* view, const std::string& uri) {
  struct Outcome {
    bool done = false;
    std::string failure;
  } outcome;
  // Both handlers are connected before the load starts, so that an early failure is not missed.
  // The finish that follows a failure sets only done and leaves the message as it is.
  const gulong failed = g_signal_connect(
      view, "load-failed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
        auto& out = *static_cast<Outcome*>(data);
        out.failure = error ? error->message : "unknown";
        out.done = true;
        return TRUE;  // no error page
      }),
      &outcome);
  const gulong changed =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<Outcome*>(data)->done = true;
                       }),
                       &outcome);
  webkit_web_view_load_uri(view, uri.c_str());
  spin_until([&] { return outcome.done; });
  g_signal_handler_disconnect(view, failed);
  g_signal_handler_disconnect(view, changed);
  return outcome.failure;
}

// Saves the whole screen, not just the window under test. It is an aid for the person reading the
// results: when no picture can be taken it returns without failing the test.
void save_screenshot(const std::string& name) {
  spin_for(std::chrono::milliseconds(300));  // let the last frame reach the screen
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return;
  std::filesystem::create_directories(MIRVAL_TEST_OUTPUT_DIR);
  const std::string path = std::string(MIRVAL_TEST_OUTPUT_DIR) + "/" + name + ".png";
  gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
}

}  // namespace mirval::test
