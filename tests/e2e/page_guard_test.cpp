// What the window refuses, under Xvfb: calls from any page but the program's own, bridge messages
// nested past the depth limit, and asset requests that are not the program's to answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "desktop/app_window.hpp"
#include "desktop/asset_scheme.hpp"
#include "desktop/bridge_script.hpp"
#include "desktop/gobject_ref.hpp"
#include "e2e/webkit_harness.hpp"
#include "package/page_background.hpp"

namespace mirval {
namespace {

using nlohmann::json;

// Posts a raw message to the shell's handler, as any script of the page can, and returns the
// shell's reply as text.
std::string post_raw(WebKitWebView* view, const std::string& message_expression) {
  return test::run_in_page(view, "return await window.webkit.messageHandlers." + std::string(kBridgeHandlerName) +
                                     ".postMessage(" + message_expression + ");");
}

// A web view of its own in a window that is never shown, with the bridge but no navigation rule,
// so that it can show a page from another origin.
struct BareView {
  BareView() {
    test::init_gtk_for_tests();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GRef<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    bridge = GtkPageBridge::attach(view, manager.get(), [this](BridgeCall call) {
      ++calls;
      call.bridge->resolve(call.id, "1");
      return true;
    });
  }
  ~BareView() {
    bridge->detach();
    gtk_widget_destroy(window);
  }
  GtkWidget* window;
  WebKitWebView* view;
  std::shared_ptr<GtkPageBridge> bridge;
  int calls = 0;
};

TEST(PageGuard, APageOfAnotherOriginCannotCallTheShell) {
  BareView bare;
  webkit_web_view_load_html(bare.view, "<!doctype html><p>elsewhere</p>", "http://127.0.0.1:9/");
  ASSERT_TRUE(test::wait_for_load(bare.view));
  EXPECT_EQ(test::run_in_page(bare.view, "return typeof window.__MIRVAL__;"), "undefined");
  const std::string reply = post_raw(bare.view, R"(JSON.stringify({ cmd: "echo", args: {} }))");
  EXPECT_EQ(json::parse(reply), json::parse(R"({"err":"this page may not call the shell"})"));
  EXPECT_EQ(bare.calls, 0);
}

TEST(PageGuard, AMessageNestedPastTheLimitIsRefusedAndTheShellGoesOn) {
  test::init_gtk_for_tests();
  const test::TestAssets assets("<!doctype html><p>deep</p><script>window.ok = 1;</script>");
  const AppContext context = assets.context();
  std::vector<std::string> commands;
  AppWindow window(
      context,
      [&](BridgeCall call) {
        commands.push_back(call.command);
        call.bridge->resolve(call.id, call.args.dump());
        return true;
      },
      WindowEvents{});
  window.show();
  ASSERT_TRUE(test::wait_for_load(window.web_view()));

  const std::string deep = R"("{\"cmd\":\"echo\",\"args\":" + "[".repeat(100000) + "]".repeat(100000) + "}")";
  EXPECT_EQ(json::parse(post_raw(window.web_view(), deep)), json::parse(R"({"err":"invalid bridge message"})"));
  EXPECT_EQ(json::parse(post_raw(window.web_view(), R"("[".repeat(100000))")),
            json::parse(R"({"err":"invalid bridge message"})"));
  EXPECT_TRUE(commands.empty());
  // Nesting up to the limit is an ordinary call.
  const std::string result = test::run_in_page(window.web_view(), R"JS(
    let v = 1;
    for (let i = 0; i < 120; ++i) v = [v];
    return JSON.stringify(await window.__MIRVAL__.invoke("echo", { v }));
  )JS");
  EXPECT_EQ(result.size(), std::string(R"({"v":)").size() + 2 * 120 + 2);
  EXPECT_EQ(commands, std::vector<std::string>{"echo"});
}

TEST(PageGuard, TheAssetSchemeAnswersOnlyItsOwnViewAndHost) {
  test::init_gtk_for_tests();
  const test::TestAssets assets("<!doctype html><p>assets</p><script>window.ok = 1;</script>");
  const AppContext context = assets.context();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GRef<WebKitWebContext> web_context(webkit_web_context_new());
  auto* owner = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), nullptr));
  auto* other = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(), nullptr));
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(owner), TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(other), TRUE, TRUE, 0);
  register_asset_scheme(web_context.get(), owner, context);

  EXPECT_EQ(test::load_and_wait(owner, "mirval://app/index.html"), "");
  EXPECT_EQ(test::load_and_wait(owner, "mirval://elsewhere/index.html"), "unknown host");
  EXPECT_EQ(test::load_and_wait(other, "mirval://app/index.html"), "not available to this view");
  gtk_widget_destroy(window);
}

std::string hex_of(const GdkRGBA& colour) {
  char text[8];
  const auto byte = [](double part) { return static_cast<unsigned>(part * 255 + 0.5); };
  std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(colour.red), byte(colour.green), byte(colour.blue));
  return text;
}

std::string source_page() {
  std::ifstream in(std::string(MIRVAL_SOURCE_DIR) + "/src/index.html", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The view has the page's own background before anything is loaded, so the window never
// flashes white; a page of another colour gives the view that colour.
TEST(PageGuard, TheViewWearsThePagesBackgroundBeforeTheLoad) {
  test::init_gtk_for_tests();
  const auto page_colour = page_background_colour(source_page());
  ASSERT_TRUE(page_colour);
  const test::TestAssets other_page(
      "<!doctype html><style>\n:root {\n  --bg: #204060;\n}\n</style><script>1;</script>");
  const std::pair<AppContext, std::string> cases[] = {
      {generated_context(), *page_colour},
      {other_page.context(), "#204060"},
  };
  for (const auto& [context, colour] : cases) {
    AppWindow window(context, {}, WindowEvents{});
    GdkRGBA painted{};
    webkit_web_view_get_background_color(window.web_view(), &painted);
    EXPECT_EQ(hex_of(painted), colour);
  }
}

}  // namespace
}  // namespace mirval
