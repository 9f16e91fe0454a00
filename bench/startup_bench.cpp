// Start-up cost of the shell's window against a bare WebKitGTK window on the same page.
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/app_window.hpp"
#include "package/app_context.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long resident_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

void report_and_quit() {
  std::printf("ready %ld\n", resident_kb());
  std::fflush(stdout);
  gtk_main_quit();
}

int run_shell_window() {
  const mirval::AppContext context = mirval::generated_context();
  mirval::AppWindow window(context,
                           [](mirval::BridgeCall call) {
                             call.bridge->reject(call.id, "benchmark");
                             static bool first = true;
                             if (std::exchange(first, false)) report_and_quit();
                             return true;
                           },
                           {});
  window.show();
  gtk_main();
  return 0;
}

int run_bare_window() {
  const mirval::AppContext context = mirval::generated_context();
  static std::string page = *context.assets.get("/index.html");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 900, 640);
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context, "bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        GInputStream* stream =
            g_memory_input_stream_new_from_data(page.data(), static_cast<gssize>(page.size()), nullptr);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.size()), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) report_and_quit();
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

struct Sample {
  double ms;
  long rss_kb;
};

Sample measure(const char* self, const char* kind) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(kind), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, self, &actions, nullptr, argv, environ) != 0) std::exit(1);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(out[0]);
  waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
  return {ms, line.rfind("ready ", 0) == 0 ? std::stol(line.substr(6)) : 0};
}

template <class T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "shell") == 0 || std::strcmp(argv[1], "bare") == 0)) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    return std::strcmp(argv[1], "shell") == 0 ? run_shell_window() : run_bare_window();
  }
  const int runs = argc == 2 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> shell_ms, bare_ms;
  std::vector<long> shell_rss, bare_rss;
  measure(argv[0], "bare");  // warm the caches once, for both
  for (int i = 0; i < runs; ++i) {
    const Sample bare = measure(argv[0], "bare");
    const Sample shell = measure(argv[0], "shell");
    bare_ms.push_back(bare.ms);
    bare_rss.push_back(bare.rss_kb);
    shell_ms.push_back(shell.ms);
    shell_rss.push_back(shell.rss_kb);
  }
  const double s_ms = median(shell_ms), b_ms = median(bare_ms);
  const long s_rss = median(shell_rss), b_rss = median(bare_rss);
  std::printf("runs: %d each, medians\n", runs);
  std::printf("shell: %.1f ms to first script, RSS %ld KiB\n", s_ms, s_rss);
  std::printf("bare:  %.1f ms to first script, RSS %ld KiB\n", b_ms, b_rss);
  std::printf("ratio shell/bare: time %.2f, RSS %.2f\n", s_ms / b_ms,
              static_cast<double>(s_rss) / static_cast<double>(b_rss));
  return 0;
}
