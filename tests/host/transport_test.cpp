// How the page server's answers travel: nothing is compressed on the way (a call answer compressed
// by httplib cost more than a second), stored files go out as their Brotli stream to a browser that
// takes it, and every connection sends at once instead of waiting for the peer's acknowledgement.
#include <brotli/decode.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/test_env.h"
#include "host/assets.h"
#include "host/page_world.h"

namespace qv::host {
namespace {
using namespace std::chrono_literals;
using test::PageWorld;

constexpr const char* kBrowser = "gzip, deflate, br, zstd";

// Unpacks a whole Brotli stream in memory. There is no error result: a damaged or cut-off stream
// gives what was decoded up to there, and the caller's comparison with the stored file then fails.
std::string brotli_decoded(const std::string& in) {
  std::string out;
  BrotliDecoderState* d = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  size_t left = in.size();
  auto* next = reinterpret_cast<const uint8_t*>(in.data());
  // The decoder has all the input from the start, so the loop only goes round again when the
  // buffer was filled and output is still waiting. Success, an error and a wish for more input all
  // end it.
  for (auto rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT; rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;) {
    uint8_t buf[65536];
    size_t room = sizeof buf;
    uint8_t* to = buf;
    rc = BrotliDecoderDecompressStream(d, &left, &next, &room, &to, nullptr);
    // The decoder lowers room by what it wrote: with 65536 at the start and 65000 left, 536 bytes
    // are appended.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - room);
  }
  BrotliDecoderDestroyInstance(d);
  return out;
}

// The stored file in its plain form, for comparison with an answer. The key must be in the table,
// because the look-up result is dereferenced directly.
std::string file(const char* key) {
  auto table = compiled_assets();
  return asset_bytes(table, *find_asset(table, key)).value_or("");
}

TEST(PageServerTransport, AnswersAreNotCompressedAndStoredFilesKeepTheirBrotli) {
  test::TestEnv env;
  PageWorld w;
  struct Case {
    const char* name;
    const char* path;  // "" for a call
    const char* accept;
    const char* range;
    const char* encoding;  // the answer's Content-Encoding
  } cases[] = {
      {"a call", "", kBrowser, "", ""},
      {"a picture", "/logo.png", kBrowser, "", "br"},
      {"a style sheet, br in capitals", "/tokens.css", "gzip, BR", "", "br"},
      {"a style sheet, no br", "/tokens.css", "gzip, deflate", "", ""},
      {"a style sheet, br refused", "/tokens.css", "br;q=0, gzip", "", ""},
      {"a style sheet, br weighed", "/tokens.css", "gzip;q=1.0, br;q=0.5", "", "br"},
      {"a page", "/index.html", kBrowser, "", ""},
      {"part of a picture", "/logo.png", kBrowser, "bytes=0-3", ""},
  };
  for (auto& c : cases) {
    auto client = w.client();
    // The encoding header and the raw bytes are what is tested, so the client must not unpack
    // anything.
    client.set_decompress(false);
    httplib::Headers h{{"Accept-Encoding", c.accept}};
    if (*c.range) h.emplace("Range", c.range);
    // An empty path selects the call. It builds its own header list with the key instead of using
    // h, so a range given for a call would not be sent.
    auto r = *c.path ? client.Get(c.path, h)
                     : client.Post("/__qv/invoke", {{"X-Qv-Key", w.server.invoke_key()}, {"Accept-Encoding", c.accept}},
                                   R"({"cmd":"settings_get","args":{}})", "application/json");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding) << c.name;
    // Reading a missing header also gives "", so the count tells absent from empty, and it catches
    // a header sent twice.
    EXPECT_EQ(r->get_header_value_count("Content-Encoding"), *c.encoding ? 1u : 0u) << c.name;
    std::string body = *c.encoding ? brotli_decoded(r->body) : r->body;
    if (!*c.path) {
      EXPECT_EQ(json::parse(body)["ok"], true) << c.name << ": " << body.substr(0, 100);
    } else if (std::string_view(c.path) == "/index.html") {
      // The page is checked for its marker only, not against the stored bytes as the other files
      // are.
      EXPECT_NE(body.find("__QV__"), std::string::npos) << c.name;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/html");
    } else if (*c.range) {
      EXPECT_EQ(r->status, 206) << c.name;
      // Both ends of a byte range are included, so bytes=0-3 means four bytes, and they are taken
      // from the plain file rather than from its Brotli stream.
      EXPECT_EQ(body, file(c.path).substr(0, 4)) << c.name;
    } else {
      EXPECT_EQ(body, file(c.path)) << c.name;
      EXPECT_EQ(r->get_header_value("Content-Type"), std::string_view(c.path).ends_with(".png") ? "image/png" : "text/css")
          << c.name;
    }
  }
}

// The server's end of each connection from this process to port, by its descriptor.
std::vector<int> server_ends(uint16_t port) {
  // The server runs in this process, so the sockets it accepted are among this process's own
  // descriptors.
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getsockname fails on descriptors that are not sockets, which drops plain files and pipes
    // here.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    sockaddr_in p{};
    len = sizeof p;
    // A client's end has the server's port as its peer, not as its own, so it is left out. The
    // listening socket does have this port but no peer, so getpeername drops it.
    if (ntohs(a.sin_port) == port && ::getpeername(fd, reinterpret_cast<sockaddr*>(&p), &len) == 0)
      out.push_back(fd);
  }
  if (d) ::closedir(d);
  return out;
}

TEST(PageServerTransport, ConnectionsSendWithoutWaitingForAcknowledgements) {
  test::TestEnv env;
  PageWorld w;
  auto call = w.client();
  // Keeps the call's connection open after its answer; otherwise the server's end could be gone
  // before it is looked at.
  call.set_keep_alive(true);
  auto events = os::Socket::connect("127.0.0.1", w.port, 1s);
  ASSERT_TRUE(events);
  ASSERT_TRUE(events->write_all("GET /__qv/events?window=main HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(w.port) +
                                "\r\nCookie: " + w.cookie + "\r\n\r\n"));
  // A completed call proves that the server has accepted this connection, so its descriptor exists
  // by now.
  ASSERT_TRUE(w.call(call, R"({"cmd":"settings_get","args":{}})"));
  char buf[256];
  events->set_timeouts(2s, 2s);
  ASSERT_GT(events->read_some(buf, sizeof buf), 0);  // the stream's head: it has been taken over

  auto ends = server_ends(w.port);
  // The exact count also requires that no connection from PageWorld's own launch request is still
  // open.
  ASSERT_EQ(ends.size(), 2u);  // the kept-alive call connection and the event stream
  for (int fd : ends) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1) << "descriptor " << fd;
  }
}

}  // namespace
}  // namespace qv::host
