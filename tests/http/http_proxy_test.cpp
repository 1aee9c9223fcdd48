// Requests through a trusted proxy: the client it names is the one handlers see and the one
// whose share the request counts against, while anyone else's forwarded fields change nothing.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace mapper::test {
namespace {

// The proxy stands at 127.0.0.2; /peer answers with the client the handler was given.
http::Router peerRouter() {
  http::Router router = testRouter();
  router.add(
      {"/peer",
       [](const http::Request& request, http::Response& response) -> boost::asio::awaitable<void> {
         response.write(std::string(request.peer) + (request.viaTrustedProxy ? " via proxy" : ""));
         co_return;
       }});
  return router;
}

server::TrustedProxies proxyAt(const char* address) {
  return server::TrustedProxies::parse(address).value();
}

std::string peerRequest(std::string_view fields) {
  return "GET /peer HTTP/1.1\r\nHost: h\r\n" + std::string(fields) + "\r\n";
}

TEST(HttpTrustedProxy, OnlyATrustedPeerNamesTheClient) {
  const auto router = peerRouter();
  TestServer server(router, 1, {}, proxyAt("127.0.0.2"));
  const struct {
    const char* from;
    std::string fields;
    std::string seen;
  } cases[] = {
      {"127.0.0.2", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n", "203.0.113.9 via proxy"},
      {"127.0.0.2", "X-Real-IP: 2001:db8::7\r\n", "2001:db8::7 via proxy"},
      {"127.0.0.2", "X-Forwarded-For: nonsense\r\n", "127.0.0.2 via proxy"},
      {"127.0.0.2", "", "127.0.0.2 via proxy"},
      {"127.0.0.3", "X-Forwarded-For: 203.0.113.9\r\nX-Real-IP: 203.0.113.9\r\n", "127.0.0.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.fields);
    RawClient client(server.port(), c.from);
    ASSERT_TRUE(client.send(peerRequest(c.fields)));
    auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, c.seen);
    // The next request on the connection is the proxy's own again until it names a client.
    ASSERT_TRUE(client.send(peerRequest("")));
    response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body,
              std::string(c.from) + (c.seen.ends_with(" via proxy") ? " via proxy" : ""));
  }
}

// One client's slow readers behind the proxy fill that client's share, not the proxy's: the
// next client behind it is served, and so are more connections from the proxy than one
// address may open.
TEST(HttpTrustedProxy, EachClientBehindTheProxyHasItsOwnShare) {
  constexpr std::size_t kKiB = 1024;
  http::Router router = peerRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  TestServer server(router, 1,
                    {.requestBytes = 256 * kKiB,
                     .peerRequestBytes = 48 * kKiB,
                     .connections = 16,
                     .peerConnections = 2},
                    proxyAt("127.0.0.2"));

  // A head of 40 KiB of client A's answered by a response that never ends.
  RawClient reader(server.port(), "127.0.0.2");
  std::string endlessHead =
      "GET /endless HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 198.51.100.1\r\nX-Pad: ";
  endlessHead.append(40 * kKiB - endlessHead.size() - 4, 'a').append("\r\n\r\n");
  ASSERT_TRUE(reader.send(endlessHead));
  ASSERT_TRUE(eventually([&] { return endless.written.load() > 0; }));

  const struct {
    const char* client;
    std::size_t head;
    unsigned status;
  } cases[] = {
      {"198.51.100.1", 10 * kKiB, 503},  // A's share holds its reader's head
      {"198.51.100.1", 7 * kKiB, 200},
      {"198.51.100.2", 40 * kKiB, 200},
      {nullptr, 40 * kKiB, 200},  // the proxy's own share holds nothing of A's
  };
  std::vector<std::unique_ptr<RawClient>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client ? c.client : "proxy") + " " + std::to_string(c.head));
    open.push_back(std::make_unique<RawClient>(server.port(), "127.0.0.2"));
    std::string head = headOfSize(c.head);
    if (c.client != nullptr)
      head.insert(head.find("\r\n") + 2, "X-Forwarded-For: " + std::string(c.client) + "\r\n");
    ASSERT_TRUE(open.back()->send(head));
    const auto response = open.back()->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
}

}  // namespace
}  // namespace mapper::test
