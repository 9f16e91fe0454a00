/*
 * Answers script questions from a Unix socket by running them in the web view. One heap-allocated
 * record per connection passes through a chain of main-loop callbacks: the accept handler starts
 * reading a line, the line handler starts the script, and the result handler replies. Each path
 * ends in the one function that writes the reply and frees the record.
 */
#include "page_probe.hpp"

#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace mirval::test {
namespace {

// Holds its own references to the connection and stream, but only borrows the view.
struct Question {
  WebKitWebView* view;
  GSocketConnection* connection;
  GDataInputStream* in;
};

// Must be the last use of q, which is deleted here. The dump escapes newlines inside strings, so
// the reply stays one line.
void answer(Question* q, const nlohmann::json& reply) {
  const std::string line = reply.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(q->connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(q->connection), nullptr, nullptr);
  g_object_unref(q->in);
  g_object_unref(q->connection);
  delete q;
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
  auto* q = static_cast<Question*>(data);
  GError* failure = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure);
  if (!value) {
    const std::string why = failure ? failure->message : "unknown";
    if (failure) g_error_free(failure);
    answer(q, {{"error", why}});
    return;
  }
  // Text conversion follows JavaScript: returning 1 replies {"value":"1"}, and a plain object
  // gives "[object Object]" unless the script stringifies it.
  char* text = jsc_value_to_string(value);
  const std::string returned = text ? text : "";
  g_free(text);
  g_object_unref(value);
  answer(q, {{"value", returned}});
}

void on_line(GObject*, GAsyncResult* result, gpointer data) {
  auto* q = static_cast<Question*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(q->in, result, &length, nullptr);
  // With exceptions off, a closed connection (null line) or malformed JSON yields a discarded
  // value, which fails the string check below.
  const auto body = nlohmann::json::parse(line ? line : "", nullptr, false);
  g_free(line);
  if (!body.is_string()) {
    answer(q, {{"error", "the question is not a JSON string"}});
    return;
  }
  const std::string text = body.get<std::string>();
  webkit_web_view_call_async_javascript_function(q->view, text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_result, q);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer view) {
  auto* q = new Question{static_cast<WebKitWebView*>(view), G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
  q->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_data_input_stream_read_line_async(q->in, G_PRIORITY_DEFAULT, nullptr, on_line, q);
  return TRUE;
}

}  // namespace

void serve_page_probe(WebKitWebView* view, const std::filesystem::path& path) {
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path.c_str());
  GError* failure = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &failure)) {
    std::fprintf(stderr, "page probe: cannot listen on %s: %s\n", path.c_str(), failure->message);
    g_error_free(failure);
  }
  g_object_unref(address);
  // This reference keeps the view pointer valid for every later connection.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), g_object_ref(view));
  g_socket_service_start(service);
}

}  // namespace mirval::test
