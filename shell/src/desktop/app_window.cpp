/*
 * Builds the main window around a sandboxed web view, connects the page to the program and decides
 * what is seen when the page's web process dies. State sits in a shared Widgets block that GTK
 * callbacks reach through weak references, so a late signal or queued destroy finds either a live
 * block or nothing. The constructor sets everything up but loads nothing; show() starts the page.
 * After a web process ends, the page is loaded again or replaced by a message. Apart from
 * destroy(), the code belongs on the main thread.
 */
#include "desktop/app_window.hpp"

#include "core/page_process_end.hpp"
#include "core/panic.hpp"
#include "desktop/asset_scheme.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/gobject_ref.hpp"
#include "desktop/page_origin.hpp"
#include "desktop/web_sandbox.hpp"
#include "package/page_background.hpp"

namespace mirval {

// Lives while any of its GTK callbacks or a pending destroy may still reach it.
struct AppWindow::Widgets {
  // Borrowed: load_page reads it on each reload, not just during construction.
  const AppContext* context = nullptr;
  WindowEvents events;
  GtkWindow* window = nullptr;  // owned by GTK until destroyed
  WebKitWebView* view = nullptr;
  std::shared_ptr<GtkPageBridge> bridge;
  GRef<GtkCssProvider> page_background;  // none when the page names no colour
  // When the page was last loaded afresh because its web process had ended.
  std::optional<std::chrono::steady_clock::time_point> reloaded_at;
  // The view of a page that is not loaded again, out of the window and kept until the window goes.
  GRef<WebKitWebView> stopped_view;
};

namespace {

using WeakWidgets = std::weak_ptr<void>;

// The script is injected at document start, so the bridge is there before the page's own scripts
// run, and in the top frame only, so embedded frames do not get it.
GRef<WebKitUserContentManager> content_manager_with_bridge(const PackagedConfig& config) {
  GRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
  const std::string source = bridge_script(config.version);
  // Only the program's own page gets the bridge: never WebKit's error pages or any other origin.
  const std::string pattern = std::string(kPageOrigin) + "/*";
  const char* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager.get(), script);
  // The manager holds its own reference to the script; this drops ours.
  webkit_user_script_unref(script);
  return manager;
}

// Expects kWindowIconSize squared pixels of four bytes each, rows without padding. g_bytes_new
// copies them, so the pixbuf does not depend on the caller's vector. The caller owns the result.
GdkPixbuf* window_icon(const std::vector<std::uint8_t>& rgba) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kWindowIconSize, kWindowIconSize,
                                                kWindowIconSize * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// Before the window is first shown, so that it shows the page's colour, never a white frame: the
// window itself until the web view draws, then the web view until the page does. The window's
// rule, if any.
GRef<GtkCssProvider> paint_page_background(GtkWindow* window, WebKitWebView* view, const AppContext& context) {
  // The configured url has no leading slash: "index.html" is looked up as "/index.html", and
  // load_page joins it to the origin in the same way.
  const auto page = context.assets.get("/" + context.config.window.url);
  const auto colour = page ? page_background_colour(*page) : std::nullopt;
  GdkRGBA rgba{};
  // Parsing comes before the rule is built, so text that GDK does not accept as a colour is not
  // pasted into the CSS. The empty result also tells show_stopped that there is no rule to remove.
  if (!colour || !gdk_rgba_parse(&rgba, colour->c_str())) return {};
  webkit_web_view_set_background_color(view, &rgba);
  GRef<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: " + *colour + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  return css;
}

PageEndReason page_end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return PageEndReason::exceeded_memory_limit;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return PageEndReason::terminated_by_api;
    case WEBKIT_WEB_PROCESS_CRASHED:
    // A reason this switch does not know counts as a crash, so page_process_end always gets a
    // value it can name.
    default:
      return PageEndReason::crashed;
  }
}

}  // namespace

WebPainting web_painting_for(const SystemFacts& facts) {
  return facts.gpu_present ? WebPainting::accelerated : WebPainting::cpu;
}

// Accelerated changes nothing and leaves the view with WebKit's own policy.
void set_web_painting(WebKitWebView* view, WebPainting painting) {
  // Without compositing WebKit paints on the CPU into memory the window shows as it is.
  if (painting == WebPainting::cpu)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

AppWindow::AppWindow(const AppContext& context, CommandHandler commands, WindowEvents events, OpenLink open_external,
                     WebPainting painting)
    : widgets_(std::make_shared<Widgets>()) {
  Widgets& w = *widgets_;
  w.context = &context;
  w.events = std::move(events);
  const auto& window_config = context.config.window;

  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w.window, window_config.title.c_str());
  gtk_window_set_default_size(w.window, window_config.width, window_config.height);
  GdkGeometry minimum{};
  minimum.min_width = window_config.min_width;
  minimum.min_height = window_config.min_height;
  gtk_window_set_geometry_hints(w.window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
  GRef<GdkPixbuf> icon(window_icon(context.window_icon));
  gtk_window_set_icon(w.window, icon.get());

  // A context of its own keeps the sandbox setting and the asset scheme to this window. The
  // sandbox goes on before the view exists, because WebKit needs it set before the context starts
  // a web process.
  GRef<WebKitWebContext> web_context(webkit_web_context_new());
  enable_web_sandbox(web_context.get());
  GRef<WebKitUserContentManager> manager = content_manager_with_bridge(context.config);
  // Both properties can be set only at construction, hence g_object_new. The view keeps its own
  // references, so the local ones may end with the constructor.
  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), "user-content-manager",
                                        manager.get(), nullptr));
  set_web_painting(w.view, painting);
  w.page_background = paint_page_background(w.window, w.view, context);
  // Comes after the view is made, since the scheme handler compares requests against its pointer,
  // and before show() loads the first address.
  register_asset_scheme(web_context.get(), w.view, context);
  w.bridge = GtkPageBridge::attach(w.view, manager.get(), std::move(commands));
  hold_navigation_to_page_origin(w.view, std::move(open_external));
  // The container takes over the view's floating reference; from here the view lives as long as it
  // stays in the window.
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));

  // Each signal gets its own boxed weak reference, freed by drop when the handler is disconnected.
  // A strong one would keep the block alive for as long as GTK kept the handler.
  const auto weak = [this] { return new WeakWidgets(widgets_); };
  const auto drop = [](gpointer data, GClosure*) { delete static_cast<WeakWidgets*>(data); };
  // Returning TRUE stops GTK's default answer to a close, which is to destroy the window. As in
  // the other handlers, run_catching_panics keeps C++ exceptions from unwinding through GTK's C
  // frames.
  g_signal_connect_data(w.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                          if (auto alive = std::static_pointer_cast<Widgets>(static_cast<WeakWidgets*>(data)->lock()))
                            if (alive->events.close_requested) run_catching_panics(alive->events.close_requested);
                          return TRUE;  // held back, always
                        }),
                        weak(), drop, GConnectFlags{});
  // The bridge is detached and the pointers cleared before the event runs, so its receiver already
  // sees null from gtk_window() and web_view(). The local alive keeps the block valid even if the
  // receiver deletes the AppWindow.
  g_signal_connect_data(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          auto alive = std::static_pointer_cast<Widgets>(static_cast<WeakWidgets*>(data)->lock());
                          if (!alive) return;
                          alive->bridge->detach();
                          alive->window = nullptr;
                          alive->view = nullptr;
                          if (alive->events.destroyed) run_catching_panics(alive->events.destroyed);
                        }),
                        weak(), drop, GConnectFlags{});
  g_signal_connect_data(w.view, "web-process-terminated",
                        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
                          if (auto alive = std::static_pointer_cast<Widgets>(static_cast<WeakWidgets*>(data)->lock()))
                            run_catching_panics([&] { page_process_ended(*alive, reason); });
                        }),
                        weak(), drop, GConnectFlags{});
}

AppWindow::~AppWindow() {
  // Emits "destroy" at once, while widgets_ still exists, so events.destroyed can run inside this
  // destructor. A window already destroyed has left null here and is skipped.
  if (widgets_->window) gtk_widget_destroy(GTK_WIDGET(widgets_->window));
}

void AppWindow::load_page(Widgets& w) {
  const std::string start = std::string(kPageOrigin) + "/" + w.context->config.window.url;
  webkit_web_view_load_uri(w.view, start.c_str());
}

void AppWindow::page_process_ended(Widgets& w, WebKitWebProcessTerminationReason reason) {
  if (!w.view) return;  // the window is going
  const auto now = std::chrono::steady_clock::now();
  // reloaded_at is set only below, not by show(), so a page that dies right after start is not
  // taken for one that was loaded afresh.
  const PageProcessEnd end = page_process_end(page_end_reason(reason), w.reloaded_at, now);
  // The bridge is told before the event and before any reload, so it has dealt with the old page
  // when a new one starts.
  w.bridge->page_ended();
  // On false the window is left as it is, with neither reload nor message. With no callback set,
  // the reload decision still applies.
  if (w.events.page_process_ended && !w.events.page_process_ended(end.log_line)) return;
  if (!end.reload) {
    show_stopped(w);
    return;
  }
  w.reloaded_at = now;
  load_page(w);
}

void AppWindow::show_stopped(Widgets& w) {
  // The dead page's last frame looks alive and takes no input: a plain message in the theme's own
  // colours stands in its place. Nothing goes to the view any more.
  w.bridge->detach();
  // Leaving the container drops the container's reference. Without this one the view could be
  // freed while its own signal is being handled, and w.view would dangle.
  w.stopped_view = GRef<WebKitWebView>::take_new_ref(w.view);
  gtk_container_remove(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  if (w.page_background)
    gtk_style_context_remove_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)),
                                      GTK_STYLE_PROVIDER(w.page_background.get()));
  // The copy into a std::string gives GTK the terminating null that a string_view does not
  // promise.
  GtkWidget* message = gtk_label_new(std::string(kWindowStoppedText).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_justify(GTK_LABEL(message), GTK_JUSTIFY_CENTER);
  gtk_widget_set_margin_start(message, 24);
  gtk_widget_set_margin_end(message, 24);
  gtk_container_add(GTK_CONTAINER(w.window), message);
  // show_all reached only the children present when it ran, so the label needs its own show.
  gtk_widget_show(message);
}

void AppWindow::show() {
  load_page(*widgets_);
  gtk_widget_show_all(GTK_WIDGET(widgets_->window));
}

void AppWindow::destroy() {
  // Only queues the work: GLib lets any thread add a source, and the main loop then runs it. Two
  // calls queue two callbacks, and the second finds window null or the block gone. The box is
  // freed when the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto alive = std::static_pointer_cast<Widgets>(static_cast<WeakWidgets*>(data)->lock());
        if (alive && alive->window) gtk_widget_destroy(GTK_WIDGET(alive->window));
        return G_SOURCE_REMOVE;
      },
      new WeakWidgets(widgets_), &delete_boxed<WeakWidgets>);
}

GtkWindow* AppWindow::gtk_window() const { return widgets_->window; }
WebKitWebView* AppWindow::web_view() const { return widgets_->view; }
const std::shared_ptr<GtkPageBridge>& AppWindow::bridge() const { return widgets_->bridge; }

}  // namespace mirval
