// The program as it is shipped, with its update settings pointed at a test's own endpoint. Built
// for the tests only, beside the program so that it finds the engine and the resources the same
// way. Arguments (all optional; without them it runs exactly as the program does):
//   --update-endpoint URL   the manifest URL, in place of the packaged endpoints
//   --update-pubkey BASE64  the public key the updates are verified with
//   --update-ca-file PATH   the only certificate authority the update requests trust
//   --installer-temp-root PATH  the folder the installer's private folder is made in
//   --page-probe PATH       a Unix socket through which a test runs script in the page (page_probe.hpp)
//   --throw-when-shown TEXT  throws on the main thread, with this text, once the window is shown
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "desktop/run.hpp"
#include "page_probe.hpp"
#include "update/update_app.hpp"

namespace {

struct Arguments {
  std::optional<std::string> endpoint, pubkey;
  std::optional<std::filesystem::path> ca_file, temp_root, page_probe;
  std::optional<std::string> throw_when_shown;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--update-endpoint")
      out.endpoint = value;
    else if (name == "--update-pubkey")
      out.pubkey = value;
    else if (name == "--update-ca-file")
      out.ca_file = value;
    else if (name == "--installer-temp-root")
      out.temp_root = value;
    else if (name == "--page-probe")
      out.page_probe = value;
    else if (name == "--throw-when-shown")
      out.throw_when_shown = value;
    else
      return std::nullopt;
  }
  if (argc % 2 == 0) return std::nullopt;  // a name without its value
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::fprintf(stderr,
                 "usage: %s [--update-endpoint URL] [--update-pubkey BASE64] [--update-ca-file PATH] "
                 "[--installer-temp-root PATH] [--page-probe PATH] [--throw-when-shown TEXT]\n",
                 argv[0]);
    return 2;
  }
  mirval::DesktopOverrides overrides;
  overrides.adjust_updates = [a = *arguments](mirval::UpdateApp& app) {
    if (a.endpoint || a.pubkey) {
      if (!app.feed) app.feed.emplace();
      if (a.endpoint) app.feed->endpoints = {*a.endpoint};
      if (a.pubkey) app.feed->pubkey = *a.pubkey;
    }
    if (a.ca_file) app.ca_file = a.ca_file;
    if (a.temp_root) app.installer_root = *a.temp_root;
  };
  overrides.watch_page = [a = *arguments](WebKitWebView* view) {
    if (a.page_probe) mirval::test::serve_page_probe(view, *a.page_probe);
    if (a.throw_when_shown) throw std::runtime_error(*a.throw_when_shown);
  };
  // The program's own name for the toolkit: its window class and the web view's folders.
  g_set_prgname("mirval");
  const int code = mirval::run_desktop(overrides);
  std::fflush(nullptr);
  std::_Exit(code);
}
