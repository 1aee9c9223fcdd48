#include "http/server.hpp"

#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

namespace mapper::http {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Out of descriptors (or kernel memory) the pending connection stays queued: trying again at
// once would only spin, so the accept loop waits this long first.
constexpr std::chrono::milliseconds kAcceptBackoff{50};

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(tcp::socket& socket) : socket_(socket) {}

  asio::awaitable<std::size_t> readSome(asio::mutable_buffer into) override {
    auto [ec, n] = co_await socket_.async_read_some(into, kTuple);
    co_return ec ? 0 : n;
  }

  asio::awaitable<bool> send(std::span<const asio::const_buffer> buffers) override {
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    co_return !ec;
  }

  void shutdownSend() override {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

 private:
  tcp::socket& socket_;
};

asio::awaitable<void> serveSocket(tcp::socket socket, const Router& router) {
  SocketTransport transport(socket);
  co_await serveConnection(transport, router);
}

std::string lowerCase(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

struct Server::Impl {
  explicit Impl(const Router& r) : router(r) {}

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer backoff(context);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // A client that gave up before we took its connection is no reason to wait.
        if (ec != asio::error::connection_aborted) {
          backoff.expires_after(kAcceptBackoff);
          co_await backoff.async_wait(kTuple);
        }
        continue;
      }
      // Responses go out in one gathered write each, so there is nothing for Nagle to merge.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(context, serveSocket(std::move(socket), router), asio::detached);
    }
  }

  const Router& router;
  asio::io_context context;
  tcp::acceptor acceptor{context};
};

Server::Server(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::listen(const tcp::endpoint& endpoint,
                                                std::string_view shownAddress) {
  auto& acceptor = impl_->acceptor;
  boost::system::error_code ec;
  const char* operation = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    operation = "setsockopt";
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) {
    operation = "bind";
    acceptor.bind(endpoint, ec);
  }
  if (!ec) {
    operation = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) return {};
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return std::unexpected("listen tcp " + std::string(shownAddress) + ": " + operation + ": " +
                         lowerCase(ec.message()));
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::expected<void, std::string> Server::run(unsigned threads) {
  if (!impl_->acceptor.is_open()) return std::unexpected("serve: not listening");
  asio::co_spawn(impl_->context, impl_->acceptLoop(), asio::detached);
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([this] { impl_->context.run(); });
  impl_->context.run();
  return {};
}

void Server::stop() {
  impl_->context.stop();
}

}  // namespace mapper::http
