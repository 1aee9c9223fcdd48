// Draining: no new connections, idle ones closed at once, exchanges in progress finished, and
// what outlasts the grace cut, after which run() returns.

#include "server_fixture.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace mapper::test {
namespace {

namespace asio = boost::asio;

// A server of the test router on a loopback port, run on a thread of its own.
class DrainedServer {
 public:
  explicit DrainedServer(const http::Router& router) : server_(router) {
    if (!server_.listen({asio::ip::make_address("127.0.0.1"), 0}, "127.0.0.1:0"))
      throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { served_ = server_.run(2).has_value(); });
  }
  ~DrainedServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  server::Server& server() { return server_; }
  // Only before drain(), which takes the acceptor to another thread.
  unsigned short port() const { return server_.port(); }
  // Whether run() returned, and without an error, by the time the thread ended.
  bool ended() {
    thread_.join();
    return served_;
  }

 private:
  server::Server server_;
  std::thread thread_;
  bool served_ = false;
};

bool refusesConnections(unsigned short port) {
  RawClient probe;
  return !probe.connect(port);
}

TEST(HttpDrain, FinishesWhatIsInProgressClosesIdleConnectionsAndCutsTheRest) {
  auto router = testRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  // Answers only after the drain has begun.
  std::atomic<bool> slowEntered = false;
  router.add(
      {"/slow", [&](const http::Request&, http::Response& response) -> asio::awaitable<void> {
         slowEntered = true;
         asio::steady_timer timer(co_await asio::this_coro::executor);
         timer.expires_after(std::chrono::milliseconds(200));
         co_await timer.async_wait(asio::use_awaitable);
         response.write("done");
       }});
  DrainedServer running(router);
  const unsigned short port = running.port();  // the acceptor is the server's once it drains

  RawClient idle(port);
  ASSERT_TRUE(idle.send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.read());
  RawClient slow(port);
  // The request behind it was sent before the drain began, so it is answered too.
  ASSERT_TRUE(slow.send(
      "GET /slow HTTP/1.1\r\nHost: h\r\n\r\nGET /echo?behind HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawClient stream(port);
  ASSERT_TRUE(stream.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return slowEntered && endless.written > 0; }));

  running.server().drain(std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return refusesConnections(port); }));
  EXPECT_TRUE(idle.closed());
  const auto answered = slow.read();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "done");
  const auto behind = slow.read();
  ASSERT_TRUE(behind);
  EXPECT_NE(behind->body.find("query=behind"), std::string::npos) << behind->body;
  EXPECT_TRUE(slow.closed());  // the connection asks for no further request

  // The endless response is never done: the grace ends it and then serving.
  EXPECT_TRUE(running.ended());
  EXPECT_EQ(running.server().cut(), 1u);
}

TEST(HttpDrain, WithNothingInProgressRunReturnsAtOnceEvenWhenAskedBeforeRun) {
  const auto router = testRouter();
  server::Server server(router);
  ASSERT_TRUE(server.listen({asio::ip::make_address("127.0.0.1"), 0}, "127.0.0.1:0"));
  // A grace this long would fail the test by its time-out if run() waited for it.
  server.drain(std::chrono::hours(1));
  EXPECT_TRUE(server.run(3));
  EXPECT_EQ(server.cut(), 0u);
}

}  // namespace
}  // namespace mapper::test
