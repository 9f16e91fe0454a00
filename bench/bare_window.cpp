#include "bare_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "booted_runs.hpp"
#include "package/app_context.hpp"

namespace mirval::bench {

bool program_paints_otherwise() { return web_painting_for(collect_system_facts()) != WebPainting::accelerated; }

WebPainting painting_asked(const char* argument) {
  return argument && std::string_view(argument) == kPaintAlike ? WebPainting::cpu : WebPainting::accelerated;
}

int run_bare_copy_window(const char* file, const char* painting) {
  std::ifstream in(file, std::ios::binary);
  std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (page.empty()) return 1;
  return run_bare_page_window(kBareTitle, std::move(page), nullptr, painting_asked(painting));
}

int run_bare_page_window(const std::string& title, std::string page, void (*loaded)(), WebPainting painting) {
  static std::string served;
  served = std::move(page);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  const auto& size = generated_context().config.window;  // the program's own window size
  gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context, "bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(served.data(), static_cast<gssize>(served.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(served.size()), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  set_web_painting(WEBKIT_WEB_VIEW(view), painting);
  if (loaded)
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                       if (event == WEBKIT_LOAD_FINISHED) reinterpret_cast<void (*)()>(done)();
                     }),
                     reinterpret_cast<gpointer>(loaded));
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace mirval::bench
