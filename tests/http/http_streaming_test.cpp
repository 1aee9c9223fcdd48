// Streamed responses beyond the writer's buffer: a client slower than the server gets every
// byte, HEAD gets the head GET would get and renders no further, and a producer whose flushes never
// wait on a socket still lets the other connections of its thread be served.

#include "limits/limits.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mapper::test {
namespace {

// The fields without Date, which may differ from one second to the next.
std::vector<std::pair<std::string, std::string>> fieldsBesideDate(const testing::Reply& response) {
  auto fields = response.headers;
  std::erase_if(fields,
                [](const auto& field) { return boost::beast::iequals(field.first, "Date"); });
  return fields;
}

class HttpStreaming : public ::testing::Test {
 protected:
  HttpStreaming() { endless_.addTo(router_); }

  EndlessRoutes endless_;
  http::Router router_ = testRouter();
  // One worker: the accept loop shares its thread with every producer.
  TestServer server_{router_, 1};
};

TEST_F(HttpStreaming, AClientSlowerThanTheServerGetsEveryByteInOrder) {
  // Each flush (head, chunk size, payload, chunk end) meets a socket that takes only part of
  // it, so the send must go on from wherever the kernel stopped, inside any of its buffers.
  RawClient client;
  client.shrinkReceiveBuffer(4096);
  ASSERT_TRUE(client.connect(server_.port()));
  ASSERT_TRUE(
      client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"
                  "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto streamed = client.read();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(streamed->body == streamedBody());
  const auto next = client.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, echoText("echo", "GET", "/echo", "", ""));
}

TEST_F(HttpStreaming, HeadGetsTheHeadOfGetAndKeepsTheConnectionAsGetWould) {
  const struct {
    const char* version;
    bool closes;
  } cases[] = {{"HTTP/1.1", false}, {"HTTP/1.0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string request = std::string(" /stream ") + c.version + "\r\nHost: h\r\n\r\n";
    RawClient get(server_.port());
    ASSERT_TRUE(get.send("GET" + request));
    const auto full = get.read();
    ASSERT_TRUE(full);
    RawClient head(server_.port());
    ASSERT_TRUE(head.send("HEAD" + request));
    const auto bare = head.read(true);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, full->status);
    EXPECT_EQ(fieldsBesideDate(*bare), fieldsBesideDate(*full));
    if (c.closes) {
      EXPECT_TRUE(head.closed());
    } else {
      ASSERT_TRUE(head.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
      const auto next = head.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, echoText("echo", "GET", "/echo", "", ""));
    }
  }
}

TEST_F(HttpStreaming, HeadOfAnEndlessResponseRendersOneBufferAndEnds) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("HEAD /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto response = client.read(true);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(eventually([&] { return endless_.ended.load(); }));
  EXPECT_LE(endless_.written.load(), kLimits.http.flushThreshold + kStreamPiece);
}

TEST_F(HttpStreaming, AProducerThatNeverWaitsLetsOtherConnectionsBeServed) {
  const struct {
    const char* name;
    std::string request;
    bool leaves;  // the client vanishes after the head, so later sends fail
  } cases[] = {
      {"HEAD", "HEAD /spin HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"client gone", "GET /spin HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endless_.sawStop = endless_.ended = endless_.release = false;
    // Whatever fails below, the producer must end before the server can stop.
    struct Release {
      EndlessRoutes& routes;
      ~Release() { routes.release = true; }
    } release{endless_};
    auto spinning = std::make_unique<RawClient>(server_.port());
    ASSERT_TRUE(spinning->send(c.request));
    ASSERT_TRUE(spinning->read(true));
    if (c.leaves) {
      spinning->resetOnClose();
      spinning.reset();
    }
    // From here on none of the producer's flushes waits for a socket.
    ASSERT_TRUE(eventually([&] { return endless_.sawStop.load(); }));
    RawClient other(server_.port());
    ASSERT_TRUE(other.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto response = other.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    endless_.release = true;
    EXPECT_TRUE(eventually([&] { return endless_.ended.load(); }));
  }
}

// Streams whose clients do not read hold their writer buffers: beyond the bound on those a
// response that would start streaming is refused with 503, while small ones are still served,
// and a stream that ends gives its part back.
TEST(HttpStreamingBound, StreamsBeyondTheBoundAre503) {
  http::Router router = testRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  TestServer server(router, 1, {.streamBytes = 1024 * 1024, .peerStreamBytes = 1024 * 1024});
  std::vector<std::unique_ptr<RawClient>> readers;
  std::size_t streaming = 0;
  std::size_t refused = 0;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(readers.back()->send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto response = readers.back()->read(true);
    ASSERT_TRUE(response);
    if (response->status == 200) ++streaming;
    if (response->status == 503) {
      ++refused;
      EXPECT_EQ(response->header("Connection"), "close");
    }
  }
  EXPECT_GE(streaming, 1u);
  EXPECT_GE(refused, 4u);
  EXPECT_EQ(streaming + refused, 8u);
  RawClient small(server.port());
  ASSERT_TRUE(small.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto answer = small.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  readers.clear();
  EXPECT_TRUE(eventually([&] {
    RawClient client(server.port());
    if (!client.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    const auto response = client.read();
    return response && response->status == 200 && response->body == streamedBody();
  }));
}

// One client's readers that do not read fill its share of the bound and no more: another
// client's stream is served, and each 503 is logged with the address it went to.
TEST(HttpStreamingBound, OneClientsStreamsTakeOnlyItsShare) {
  http::Router router = testRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  TestServer server(router, 1, {.streamBytes = 4 * 1024 * 1024, .peerStreamBytes = 1024 * 1024});
  ::testing::internal::CaptureStderr();
  const auto streams = [&](const char* from) {
    auto client = std::make_unique<RawClient>(server.port(), from);
    EXPECT_TRUE(client->send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
    const auto response = client->read(true);
    EXPECT_TRUE(response);
    return std::pair(std::move(client), response ? response->status : 0u);
  };
  std::vector<std::unique_ptr<RawClient>> readers;
  unsigned status = 200;
  while (status == 200 && readers.size() < 16) {
    auto [client, answer] = streams("127.0.0.2");
    readers.push_back(std::move(client));
    status = answer;
  }
  EXPECT_EQ(status, 503u);
  EXPECT_LE(readers.size(), 5u);  // a stream holds 256 KiB at least
  EXPECT_EQ(streams("127.0.0.3").second, 200u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Verbindung abgelehnt (503 Antwortspeicher voll) von 127.0.0.2\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace mapper::test
