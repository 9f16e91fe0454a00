/*
 * Compares the page compiled into the program with the source page on disk, and checks the
 * preparation step that leads from one to the other. The source is read again at test time and
 * given the build's setting, and its inline scripts are hashed afresh, so the embedded hash list
 * is held against values computed here. The preparation step then runs on small pages that it must
 * accept or refuse, and the compiled-in configuration is compared with literal values.
 */
#include "package/embedded_assets.hpp"

#include <gtest/gtest.h>

#include "commands/dispatcher.hpp"
#include "package/app_context.hpp"
#include "package/page_scan.hpp"
#include "package/script_hash.hpp"
#include "support/temp_home.hpp"

namespace mirval {
namespace {

TEST(EmbeddedAssets, TableHoldsThePageAndTheNotes) {
  const EmbeddedAssets assets(generated_assets());
  std::vector<std::string> paths;
  for (const auto& entry : assets.list()) paths.emplace_back(entry.path);
  // Comparing whole vectors makes the order count too, and an extra or missing asset fails the
  // test.
  EXPECT_EQ(paths, (std::vector<std::string>{"/index.html", "/whats-new.txt"}));
  EXPECT_FALSE(assets.get("/missing.html"));
  // An asset that is not a page with scripts has an empty hash list.
  EXPECT_TRUE(assets.hashes("/whats-new.txt").empty());
}

TEST(EmbeddedAssets, HashesAreThoseOfTheExactScriptTexts) {
  const EmbeddedAssets assets(generated_assets());
  // The source with the build's setting written in, as the build embeds it.
  std::string source = test::read_file(MIRVAL_SOURCE_DIR "/src/index.html");
  const std::string_view setting = "@MIRVAL_SUPPORT_ADDRESS@";
  // A missing setting has to stop the test here, since replace() at npos would throw
  // std::out_of_range.
  ASSERT_NE(source.find(setting), std::string::npos);
  source.replace(source.find(setting), setting.size(), kSupportAddress);
  auto scripts = inline_scripts(source);
  ASSERT_TRUE(scripts.ok());
  // With no scripts found, two empty hash lists would compare equal and prove nothing.
  ASSERT_FALSE(scripts.value().empty());
  std::vector<std::string> expected;
  for (const auto& script : scripts.value()) expected.push_back(script_hash_source(script));
  EXPECT_EQ(assets.hashes("/index.html"), expected);
  // The opening quote and "sha256-" take 8 characters, the Base64 of a 32-byte digest takes 44 and
  // the closing quote 1, which makes 53.
  for (const auto& hash : expected) EXPECT_EQ(hash.size(), 53u);

  // The shipped page differs from the source only by the nonce placeholders on its style tags.
  auto page = assets.get("/index.html");
  ASSERT_TRUE(page);
  // Preparing the page must leave the script texts byte for byte alone, or hashes taken from the
  // source would not match the page served.
  EXPECT_EQ(inline_scripts(*page).value(), scripts.value());
  EXPECT_EQ(prepare_page(source).value().html, *page);
}

TEST(ScriptHash, KnownDigest) {
  // sha256("") in Base64.
  EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A trailing newline is part of the hashed text.
  EXPECT_NE(script_hash_source("a\n"), script_hash_source("a"));
}

TEST(PreparePage, MarksStylesAndKeepsScriptsExactly) {
  // The "<script>" inside the comment and the one inside the title attribute are text, so just two
  // scripts count. Tag names match in either case, and the line breaks inside a script are kept.
  auto page = prepare_page(
      "<!-- <script>not one</script> --><STYLE media=x>p{}</STYLE><p title='<script>'>"
      "<script>\n  one();\n</script><script type=\"module\">two()</SCRIPT>");
  ASSERT_TRUE(page.ok()) << page.error();
  EXPECT_EQ(page.value().scripts, (std::vector<std::string>{"\n  one();\n", "two()"}));
  EXPECT_NE(page.value().html.find("<STYLE nonce=\"__MIRVAL_STYLE_NONCE__\" media=x>"), std::string::npos);
}

TEST(PreparePage, RefusesPagesThePolicyCannotServe) {
  // The reasons for refusal, in turn: scripts loaded by src, a style with a nonce of its own,
  // placeholder text already in the page, and a script or comment left open.
  const char* pages[] = {
      "<script src=\"x.js\"></script>",
      "<script SRC=x.js></script>",
      "<style nonce=\"1\"></style>",
      "<p>__MIRVAL_STYLE_NONCE__</p>",
      "<script>__MIRVAL_SCRIPT_NONCE__</script>",
      "<script>never closed",
      "<!-- never closed",
  };
  for (const char* html : pages) EXPECT_FALSE(prepare_page(html).ok()) << html;
}

TEST(PackagedConfig, CompiledInValues) {
  const PackagedConfig& config = packaged_config();
  EXPECT_EQ(config.product_name, "MIRVAL");
  EXPECT_EQ(config.version, "0.3.6");
  EXPECT_EQ(config.version, MIRVAL_VERSION);
  EXPECT_EQ(config.identifier, "com.mirval.desktop");
  EXPECT_EQ(config.window.title, "MIRVAL");
  EXPECT_EQ(config.window.width, 900);
  EXPECT_EQ(config.window.min_height, 360);
  EXPECT_EQ(config.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'");
  // at() throws on an empty list, so a missing endpoint fails the test instead of reading out of
  // bounds.
  EXPECT_EQ(config.update_feed.endpoints.at(0).size(), 41u);
  EXPECT_EQ(config.update_feed.pubkey.size(), 152u);
  EXPECT_EQ(config.update_feed.install_mode, "passive");
  EXPECT_EQ(config.package.description, "MIRVAL desktop shell \xE2\x80\x94 a body for the engine");
  const auto permissions = generated_context().permissions;
  EXPECT_TRUE(permissions.applies_to("main"));
  // The size is asserted first because the next line indexes element 0.
  ASSERT_EQ(permissions.spawn_scope.size(), 1u);
  EXPECT_EQ(permissions.spawn_scope[0].name, "binaries/mirval-engine");
}

}  // namespace
}  // namespace mirval
