/*
 * Checks the asset table built into the program against the ui source tree, then the application
 * configuration derived from that table. Expected contents are rebuilt from disk at run time, so
 * the table must come from the same state of the tree or the comparisons fail. Lookups take an
 * exact key or a request target to an entry, and the entry's content is then unpacked, with
 * failure reported as a value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/test_env.h"
#include "host/app_config.h"
#include "host/assets.h"

namespace qv::host {
namespace {

namespace fs = std::filesystem;
// The tests read this directory while they run, so the source tree must still be at the path fixed
// at build time.
const fs::path kUi = fs::path(QV_SOURCE_DIR) / "ui";

// A missing entry or a failed unpack records a failure and yields an empty string, so the caller's
// comparison goes on without touching a null entry.
std::string bytes_of(std::string_view key) {
  auto t = compiled_assets();
  auto* e = find_asset(t, key);
  EXPECT_NE(e, nullptr) << key;
  if (!e) return "";
  auto b = asset_bytes(t, *e);
  EXPECT_TRUE(b.has_value()) << key;
  return b ? *b : "";
}

TEST(Assets, RequestPathsResolveWithTheFallbacksAndTypes) {
  // The query and fragment play no part in the lookup. A bare directory or a name without its
  // extension finds the page, so "/simple" and "/simple/index" both end at "/simple/index.html".
  struct Case {
    const char* target;
    const char* key;
    const char* mime;
  } cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/index.html?panel=1#x", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/simple", "/simple/index.html", "text/html"},
      {"/simple/index", "/simple/index.html", "text/html"},
      {"/nope.css", "/index.html", "text/html"},  // the type follows the entry that answers
      {"/simple/app.js?v=2", "/simple/app.js", "text/javascript"},
      {"/simple/tokens.css", "/simple/tokens.css", "text/css"},
      {"/logo.png", "/logo.png", "image/png"},
      {"/simple/logo.png", "/simple/logo.png", "image/png"},
      {"/fonts/Twemoji.Mozilla.ttf", "/fonts/Twemoji.Mozilla.ttf", "application/font-sfnt"},
      {"/simple/fonts/Twemoji.Mozilla.ttf", "/simple/fonts/Twemoji.Mozilla.ttf", "application/font-sfnt"},
  };
  auto t = compiled_assets();
  for (auto& c : cases) {
    auto* e = resolve_asset(t, c.target);
    ASSERT_NE(e, nullptr) << c.target;
    EXPECT_EQ(e->key, c.key) << c.target;
    auto b = asset_bytes(t, *e);
    ASSERT_TRUE(b) << c.target;
    EXPECT_EQ(asset_mime(e->key, *b), c.mime) << c.target;
  }
}

TEST(Assets, EveryFileOfUiIsCarriedByteForByte) {
  for (auto& f : fs::recursive_directory_iterator(kUi)) {
    if (!f.is_regular_file()) continue;
    std::string rel = fs::relative(f.path(), kUi).generic_string();
    // These parts have no keys of their own; they are joined into /index.html and /simple/app.js,
    // which the next two tests compare.
    if (rel.starts_with("index/") || rel.starts_with("simple/app/")) continue;
    EXPECT_EQ(bytes_of("/" + rel), test::slurp(f.path())) << rel;
  }
}

TEST(Assets, SimpleScriptIsJoinedFromItsPartsInNameOrder) {
  std::vector<fs::path> parts;
  for (auto& f : fs::directory_iterator(kUi / "simple" / "app")) parts.push_back(f.path());
  // Directory iteration has no fixed order. Names sort as text, so "10-" comes before "9-" and
  // numeric prefixes need equal width.
  std::sort(parts.begin(), parts.end());
  ASSERT_GT(parts.size(), 1u);
  std::string want;
  for (auto& p : parts) {
    std::string text = test::slurp(p);
    // A newline is added only where a part lacks one, so its last line cannot run into the next
    // part: "a" and "b\n" give "a\nb\n".
    want += text.ends_with('\n') ? text : text + "\n";
  }
  EXPECT_EQ(bytes_of("/simple/app.js"), want);
  EXPECT_EQ(find_asset(compiled_assets(), "/simple/app/10-lib.js"), nullptr) << "the parts are no keys of their own";
}

TEST(Assets, IndexIsAssembledFromItsPartsInNameOrder) {
  std::vector<fs::path> parts;
  for (auto& f : fs::directory_iterator(kUi / "index")) parts.push_back(f.path());
  std::sort(parts.begin(), parts.end());
  std::string want;
  for (auto& p : parts) {
    std::string text = test::slurp(p), ext = p.extension().string();
    // The extension picks the wrapper, and other parts go in unchanged. Unlike the script above,
    // no missing newline is added.
    want += ext == ".css" ? "<style>\n" + text + "</style>\n" : ext == ".js" ? "<script>\n" + text + "</script>\n" : text;
  }
  EXPECT_EQ(bytes_of("/index.html"), want);
}

TEST(Assets, SharedFilesAreStoredOnceUnderBothKeys) {
  auto t = compiled_assets();
  for (auto [a, b] : {std::pair{"/logo.png", "/simple/logo.png"},
                      std::pair{"/fonts/Twemoji.Mozilla.ttf", "/simple/fonts/Twemoji.Mozilla.ttf"}}) {
    auto *ea = find_asset(t, a), *eb = find_asset(t, b);
    ASSERT_TRUE(ea && eb);
    // Equal bytes alone would also hold for two stored copies; equal offsets show there is one.
    EXPECT_EQ(ea->offset, eb->offset) << a;
    EXPECT_EQ(bytes_of(a), bytes_of(b)) << a;
  }
  // No earlier copies of the pages are carried.
  for (auto& e : t.entries) EXPECT_EQ(e.key.find(".bak-"), std::string_view::npos) << e.key;
}

TEST(Assets, DecompressionFailureIsAnErrorNotACrash) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  AssetEntry e{"/x.html", 0, sizeof junk, 100};
  // The span refers to e without copying it, so e must outlive t.
  AssetTable t{std::span<const AssetEntry>(&e, 1), junk};
  auto b = asset_bytes(t, e);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "资源解压失败：/x.html");
}

TEST(AppConfig, IdentityPanelAndGrants) {
  AppConfig c = build_app_context(compiled_assets());
  EXPECT_EQ(c.identity.product_name, "QuillvaneClash");
  EXPECT_EQ(c.identity.version, "2.0.89");
  EXPECT_EQ(c.identity.identifier, "top.vatrel.quillvane");
  EXPECT_EQ(c.identity.description, "Quillvane \xC2\xB7 住宅 IP 客户端");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowSpec& p = c.windows[0];
  EXPECT_EQ(p.label, "panel");
  EXPECT_EQ(p.url, "index.html?panel=1");
  EXPECT_EQ(p.title, "Quillvane面板");
  EXPECT_EQ(p.width, 256);
  EXPECT_EQ(p.height, 400);
  EXPECT_FALSE(p.resizable || p.visible || p.decorations);
  EXPECT_TRUE(p.always_on_top && p.skip_taskbar);
  for (auto* op : {"close", "hide", "minimize", "set_focus", "show", "start_dragging", "toggle_maximize"})
    EXPECT_TRUE(window_op_granted(c, op)) << op;
  // Names outside the granted list are refused, the empty name included.
  for (auto* op : {"set_size", "set_position", "set_always_on_top", "center", "destroy", ""})
    EXPECT_FALSE(window_op_granted(c, op)) << op;
  EXPECT_FALSE(c.content_security_policy);
  ASSERT_TRUE(c.default_icon);
  EXPECT_EQ(c.default_icon->width, 32);
  // Only the fixed start is compared, since the rest of a digest changes with the content it
  // covers.
  EXPECT_EQ(c.simple_app_hash.substr(0, 8), "'sha256-");
}

}  // namespace
}  // namespace qv::host
