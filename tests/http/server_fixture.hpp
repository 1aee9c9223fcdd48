#pragma once
// Helpers for HTTP tests: the server in-process on an ephemeral loopback port, a blocking
// raw-socket client that reads responses with the shared reader, and a small router whose
// handlers report what the server handed them.

#include "http/router.hpp"
#include "limits/limits.hpp"
#include "server/connection.hpp"
#include "server/server.hpp"
#include "testing/memory_transport.hpp"
#include "testing/reply.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mapper::test {

// The server on 127.0.0.1 with a port the kernel picks, serving until destroyed.
class TestServer {
 public:
  explicit TestServer(const http::Router& router, unsigned threads = 2,
                      const ServerLimits& limits = {}, server::TrustedProxies proxies = {})
      : server_(router, limits, std::move(proxies)) {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::make_address("127.0.0.1"), 0);
    if (auto listening = server_.listen(loopback, "127.0.0.1:0"); !listening)
      throw std::runtime_error(listening.error().message);
    thread_ = std::thread([this, threads] { (void)server_.run(threads); });
  }
  ~TestServer() {
    server_.stop();
    thread_.join();
  }
  unsigned short port() const { return server_.port(); }

 private:
  server::Server server_;
  std::thread thread_;
};

// A blocking client on a raw socket. Reads give up after a few seconds, so a server that
// hangs fails the test instead of stalling it.
class RawClient {
 public:
  // A socket that is not connected yet.
  RawClient()
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)),
        reader_([this](std::string& into) { return receive(into); }) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  explicit RawClient(unsigned short port) : RawClient() {
    if (!connect(port)) throw std::runtime_error("connect failed");
  }
  // From another loopback address (127.0.0.2, …), which the server sees as another peer.
  RawClient(unsigned short port, const char* from) : RawClient() {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 || !connect(port))
      throw std::runtime_error("connect from " + std::string(from) + " failed");
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Before connect: a small window, so the server's sends find its socket full.
  void shrinkReceiveBuffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  bool connect(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closing then resets the connection, as a client that vanishes does.
  void resetOnClose() {
    const linger reset{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }

  // The next response, which must be an HTTP/1.1 one.
  std::optional<testing::Reply> read(bool head = false) {
    auto reply = reader_.read(head);
    if (reply && reply->version != 11) return std::nullopt;
    return reply;
  }
  // The server has closed the connection: the stream ends (or resets) with nothing more.
  bool closed() { return reader_.atEnd() && !timedOut_; }
  // A read gave up waiting rather than seeing the stream end.
  bool timedOut() const { return timedOut_; }

 private:
  bool receive(std::string& into) {
    char chunk[16384];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) timedOut_ = true;
    if (n <= 0) return false;
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool timedOut_ = false;
  testing::ReplyReader reader_;
};

// Drives the bytes through one connection in memory, `piece` bytes per read, and returns
// everything the server sent; throws when the connection ended with request bytes still counted.
inline std::string serveInMemory(const http::Router& router, std::string input, std::size_t piece) {
  boost::asio::io_context context;
  testing::MemoryTransport transport(std::move(input), piece);
  http::RequestMemory memory(kLimits.server.requestBytes, kLimits.server.peerRequestBytes);
  boost::asio::co_spawn(context, server::serveConnection(transport, router, {.requests = memory}),
                        boost::asio::detached);
  context.run();
  if (memory.held() != 0) throw std::logic_error("the connection kept request bytes counted");
  return transport.output();
}

// A GET /echo head of exactly `size` bytes, filled up with X-Fill fields whose lines take at
// most `line` bytes each.
inline std::string headOfSize(std::size_t size, std::size_t line = 8000) {
  std::string head = "GET /echo HTTP/1.1\r\nHost: h\r\n";
  constexpr std::size_t kShortest = 11;  // "X-Fill: " value CRLF
  std::size_t left = size - head.size() - 2;
  while (left > 0) {
    std::size_t take = std::min(left, line);
    // What would be left is too short for a line of its own: it goes with this one, or this
    // one leaves the next the shortest line.
    if (left > take && left - take < kShortest)
      take = left - kShortest >= kShortest ? left - kShortest : left;
    head.append("X-Fill: ").append(take - kShortest + 1, 'f').append("\r\n");
    left -= take;
  }
  return head.append("\r\n");
}

// What the echo handlers report about a request, one "name=value" line each.
inline std::string echoText(std::string_view route, std::string_view method, std::string_view path,
                            std::string_view query, std::string_view body, bool tooLarge = false) {
  std::string text;
  text.append("route=").append(route).append("\nmethod=").append(method);
  text.append("\npath=").append(path).append("\nquery=").append(query);
  text.append("\nbody=").append(body).append(tooLarge ? "\ntooLarge=1\n" : "\ntooLarge=0\n");
  return text;
}

inline constexpr std::size_t kEchoBodyLimit = 64;
inline constexpr std::size_t kStreamPiece = 16 * 1024;
inline constexpr std::size_t kStreamPieces = 64;

// The bytes "/stream" sends: 1 MiB in pieces of one letter each.
inline std::string streamedBody() {
  std::string body;
  for (std::size_t i = 0; i < kStreamPieces; ++i)
    body.append(kStreamPiece, static_cast<char>('a' + i % 26));
  return body;
}

namespace handlers {

inline boost::asio::awaitable<void> echo(std::string_view route, const http::Request& request,
                                         http::Response& response) {
  response.setHeader("Content-Type", "text/plain");
  response.write(echoText(route, request.method, request.path, request.query, request.body,
                          request.bodyStatus == http::BodyStatus::tooLarge));
  co_return;
}

inline boost::asio::awaitable<void> stream(const http::Request&, http::Response& response) {
  for (std::size_t i = 0; i < kStreamPieces && !response.stopped(); ++i) {
    response.write(std::string(kStreamPiece, static_cast<char>('a' + i % 26)));
    co_await response.flush();
  }
}

inline boost::asio::awaitable<void> fail(const http::Request&, http::Response& response) {
  response.write("half");
  throw std::runtime_error("handler failed");
  co_return;
}

// Fails after the status line and part of a chunked body are out.
inline boost::asio::awaitable<void> failLate(const http::Request&, http::Response& response) {
  response.write(std::string(2 * kLimits.http.flushThreshold, 'x'));
  co_await response.flush();
  throw std::runtime_error("handler failed late");
}

}  // namespace handlers

// Waits up to five seconds for `done`, so a server that never gets there fails the test.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Routes that stream pieces without end, counting what they wrote: "/endless" until the
// response is stopped, "/spin" on regardless until released (as a render that never looks).
struct EndlessRoutes {
  std::atomic<std::size_t> written{0};
  std::atomic<bool> sawStop{false};  // the producer found the response stopped
  std::atomic<bool> ended{false};
  std::atomic<bool> release{false};

  void addTo(http::Router& router) {
    router.add({"/endless", [this](const http::Request&, http::Response& response) {
                  return produce(response, true);
                }});
    router.add({"/spin", [this](const http::Request&, http::Response& response) {
                  return produce(response, false);
                }});
  }

  boost::asio::awaitable<void> produce(http::Response& response, bool heedStop) {
    for (;;) {
      if (response.stopped()) sawStop = true;
      if (heedStop ? response.stopped() : release.load()) break;
      response.write(std::string(kStreamPiece, 'e'));
      written += kStreamPiece;
      co_await response.flush();
    }
    ended = true;
  }
};

// "/echo" reads the bodies of POST and PUT up to kEchoBodyLimit, the fallback echoes without
// reading any; "/stream" sends streamedBody(); "/throw" and "/throw-late" fail before and after
// committing.
inline http::Router testRouter() {
  return http::Router(
      {
          {"/echo",
           [](const http::Request& rq, http::Response& rs) {
             return handlers::echo("echo", rq, rs);
           },
           {.methods = {"POST", "PUT"}, .limit = kEchoBodyLimit}},
          {"/stream", handlers::stream},
          {"/throw", handlers::fail},
          {"/throw-late", handlers::failLate},
      },
      {"", [](const http::Request& rq, http::Response& rs) {
         return handlers::echo("fallback", rq, rs);
       }});
}

}  // namespace mapper::test
