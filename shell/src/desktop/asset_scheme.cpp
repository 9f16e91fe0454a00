/*
 * Answers the web view's requests for the program's own address from the packaged assets.
 * Registration ties the scheme to one view and one context; each request then passes the view
 * check, the host check and the asset lookup in that order, and the first failure ends it with an
 * error. A request must be finished on every path, or the page would wait for it without end.
 */
#include "desktop/asset_scheme.hpp"

#include <libsoup/soup.h>

#include <string>

#include "core/panic.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/page_origin.hpp"
#include "package/serve_asset.hpp"

namespace mirval {
namespace {

struct SchemeTarget {
  WebKitWebView* owner;  // compared only, never dereferenced
  const AppContext* context;
};

// WebKit takes its own copy of the error, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The encoded path of mirval://app/…, or nothing when the address names another host.
std::optional<std::string> request_path(const char* uri) {
  // The encoded flag leaves percent escapes in the path for serve_asset to handle.
  GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (!parsed) return std::nullopt;
  std::optional<std::string> path;
  const char* host = g_uri_get_host(parsed);
  if (host && std::string_view(host) == kPageOrigin.substr(kAssetScheme.size() + 3)) path = g_uri_get_path(parsed);
  g_uri_unref(parsed);
  return path;
}

void answer(WebKitURISchemeRequest* request, const SchemeTarget& target) {
  if (webkit_uri_scheme_request_get_web_view(request) != target.owner) {
    finish_with_error(request, "not available to this view");
    return;
  }
  const auto path = request_path(webkit_uri_scheme_request_get_uri(request));
  if (!path) {
    finish_with_error(request, "unknown host");
    return;
  }
  auto response = serve_asset(*path, target.context->assets, target.context->config.csp);
  if (!response) {
    finish_with_error(request, response.error().c_str());
    return;
  }
  AssetResponse& asset = response.value();
  // WebKit may read the stream after this function has returned, so the body moves to the heap.
  // The bytes point into it without a copy, and the string is deleted with their last reference.
  auto* body = new std::string(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), &delete_boxed<std::string>, body);
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  g_bytes_unref(bytes);

  GRef<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_status(reply.get(), 200, nullptr);
  // With a header set of our own, WebKit drops the content type given separately: it goes in here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset.content_type.c_str());
  if (asset.content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", asset.content_security_policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The reply takes ownership of the headers; they must not be freed here.
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& target = *static_cast<SchemeTarget*>(data);
  // What can throw in answer comes before the request is finished, so this error is its first and
  // only finish.
  if (!run_catching_panics([&] { answer(request, target); })) finish_with_error(request, "internal error");
}

}  // namespace

// Call before the view loads an address of this scheme. The context is kept by pointer and must
// outlive the handler; WebKit deletes the SchemeTarget. Marking the scheme secure keeps WebKit
// from treating its pages as insecure content.
void register_asset_scheme(WebKitWebContext* web_context, WebKitWebView* owner, const AppContext& context) {
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context),
                                                        std::string(kAssetScheme).c_str());
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), &on_scheme_request,
                                         new SchemeTarget{owner, &context}, &delete_boxed<SchemeTarget>);
}

}  // namespace mirval
