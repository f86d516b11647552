// What the page server sends back: answers go out as they are, whatever the page says it accepts.
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/test_env.h"
#include "host/page_world.h"

namespace qv::host {
namespace {
using test::PageWorld;

TEST(PageServerAnswers, PagesAndCallsGoOutUncompressed) {
  test::TestEnv env;
  PageWorld w;
  ASSERT_NE(w.port, 0);
  auto c = w.client();
  // Left on, httplib would unpack the body itself, and the body checks below would pass for a
  // compressed answer too.
  c.set_decompress(false);
  for (const char* accepted : {"br, gzip, deflate", "gzip", "identity"}) {
    httplib::Headers h = {{"Accept-Encoding", accepted}};
    auto page = c.Get("/index.html", h);
    ASSERT_TRUE(page) << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("Content-Encoding")) << accepted;
    // The marker is searched for in the bytes as received, so it also shows that the page is
    // readable text.
    EXPECT_NE(page->body.find("__QV__"), std::string::npos) << accepted;

    // h is built anew in each round, so it carries one key, and the page request above goes out
    // without it.
    h.emplace("X-Qv-Key", w.server.invoke_key());
    auto call = c.Post("/__qv/invoke", h, R"({"cmd":"settings_get","args":{}})", "application/json");
    ASSERT_TRUE(call) << httplib::to_string(call.error());
    EXPECT_FALSE(call->has_header("Content-Encoding")) << accepted;
    EXPECT_EQ(json::parse(call->body)["ok"], true) << call->body;
  }
}

}  // namespace
}  // namespace qv::host
