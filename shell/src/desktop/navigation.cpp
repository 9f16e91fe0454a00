/*
 * Decides what a web view may load by answering its policy signal. Response decisions are left to
 * WebKit; a mailto: address goes to the callback, and anything else loads only as a plain
 * navigation within the page origin. The callback is owned by the signal connection.
 */
#include "desktop/navigation.hpp"

#include <gio/gio.h>

#include <string_view>

#include "core/panic.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/page_origin.hpp"

namespace mirval {
namespace {

// The size test comes first because the comparison reads bytes from a view that has no terminator;
// "MAILTO:x" matches too.
bool is_mailto(std::string_view uri) { return uri.size() >= 7 && g_ascii_strncasecmp(uri.data(), "mailto:", 7) == 0; }

// The cast holds for navigation and new-window decisions only, so response decisions must have
// returned before this call. A null address becomes empty, which matches neither test and is
// refused.
std::string requested_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's default
  // Stays false if the block below panics, so the decision is still answered, with a refusal.
  bool allow = false;
  run_catching_panics([&] {
    const std::string uri = requested_uri(decision);
    if (is_mailto(uri))
      (void)(*static_cast<OpenLink*>(data))(uri);  // the page has no answer to give a failure to
    else
      allow = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin(uri);
  });
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

Status open_with_system_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return success();
  std::string text = error ? error->message : "The link could not be opened.";
  if (error) g_error_free(error);
  return fail(std::move(text));
}

void hold_navigation_to_page_origin(WebKitWebView* view, OpenLink open_external) {
  // Freed by the closure's destroy notify, once the handler can no longer run.
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), new OpenLink(std::move(open_external)),
      [](gpointer data, GClosure*) { delete static_cast<OpenLink*>(data); }, GConnectFlags{});
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
}

}  // namespace mirval
