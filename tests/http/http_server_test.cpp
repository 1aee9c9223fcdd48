// Listening failures, what idle connections cost, and stopping with work on every worker.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <memory>

namespace mapper::test {
namespace {

namespace asio = boost::asio;

TEST(HttpServer, ListenFailureNamesOperationAddressAndReason) {
  const auto router = testRouter();
  TestServer running(router);
  const auto taken = std::to_string(running.port());
  const struct {
    std::string address;
    unsigned short port;
    std::string error;
  } cases[] = {
      {"127.0.0.1", running.port(), "listen tcp :" + taken + ": bind: address already in use"},
      {"192.0.2.1", 0, "listen tcp :" + taken + ": bind: cannot assign requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    server::Server server(router);
    const auto listening = server.listen({asio::ip::make_address(c.address), c.port}, ":" + taken);
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().message, c.error);
  }
}

TEST(HttpServer, IdleConnectionsDoNotHoldBackOthers) {
  // Each connection costs two descriptors in this process, client and server side.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t idle = std::min<std::size_t>(2000, (limit.rlim_cur - 64) / 2);

  const auto router = testRouter();
  TestServer server(router, 1);
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (std::size_t i = 0; i < idle; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(stalled.back()->send("GET /echo HTTP/1.1\r\nHo"));
  }
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(HttpServer, ConnectionsOnEveryWorkerAreServedAndStopEndsThem) {
  const auto router = testRouter();
  constexpr unsigned kWorkers = 4;
  // Connections go to the workers in turn; each stays open with a request answered and a
  // second one half sent, so stopping (the fixture's destructor) finds work on every worker.
  auto server = std::make_unique<TestServer>(router, kWorkers);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (unsigned i = 0; i < 3 * kWorkers; ++i) {
    clients.push_back(std::make_unique<RawClient>(server->port()));
    ASSERT_TRUE(clients.back()->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\nGET /echo HT"));
    const auto response = clients.back()->read();
    ASSERT_TRUE(response) << "connection " << i;
    EXPECT_EQ(response->status, 200);
  }
  server.reset();
}

TEST(HttpServer, StopBeforeRunMakesRunReturn) {
  const auto router = testRouter();
  server::Server server(router);
  ASSERT_TRUE(server.listen({asio::ip::make_address("127.0.0.1"), 0}, "127.0.0.1:0"));
  server.stop();
  EXPECT_TRUE(server.run(3));
}

}  // namespace
}  // namespace mapper::test
