#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/peers.hpp"
#include "http/request_memory.hpp"
#include "http/socket_transport.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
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

// The ticket outlives the connection, whose share of request memory its peer's count holds.
asio::awaitable<void> serveSocket(Socket socket, Peers::Ticket ticket, const Router& router,
                                  const Limits& limits, RequestMemory& memory,
                                  RequestMemory& streams) {
  SocketTransport transport(std::move(socket), limits);
  co_await serveConnection(transport, router, memory, &ticket.requestBytes(), &streams);
}

std::size_t descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::string lowerCase(std::string text) {
  std::ranges::transform(text, text.begin(), text::asciiLower);
  return text;
}

// Each context is run by exactly one thread.
std::unique_ptr<asio::io_context> workerContext() {
  return std::make_unique<asio::io_context>(1);
}

}  // namespace

// Every worker thread runs its own io_context. The one listening socket lives on the first;
// each accepted connection is created on the next worker's context in turn and served there
// to the end, so its completions never cross threads and no worker has to wake another.
struct Server::Impl {
  Impl(const Router& r, const Limits& l)
      : router(r),
        limits(l),
        memory(limits.requestBytes, limits.peerRequestBytes),
        streams(limits.streamBytes, limits.streamBytes) {
    contexts.push_back(workerContext());
    acceptor.emplace(*contexts.front());
  }

  ~Impl() {
    // A pending accept holds a socket of another worker's context, so the acceptor and its
    // context go before the others.
    acceptor.reset();
    for (auto& context : contexts) context.reset();
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer backoff(*contexts.front());
    std::size_t next = 0;
    for (;;) {
      auto& target = *contexts[next];
      auto [ec, socket] = co_await acceptor->async_accept(target.get_executor(), kTuple);
      if (!acceptor->is_open()) co_return;
      if (ec) {
        // A client that gave up before we took its connection is no reason to wait.
        if (ec != asio::error::connection_aborted) {
          backoff.expires_after(kAcceptBackoff);
          co_await backoff.async_wait(kTuple);
        }
        continue;
      }
      // Over a cap the connection is closed at once, unread: the loop goes straight on to the
      // next, and the descriptors kept in reserve stay free for clients that are let in.
      boost::system::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      auto ticket = ignored ? std::nullopt : peers->admit(peer.address());
      if (!ticket) continue;
      next = (next + 1) % contexts.size();
      // Responses go out in one gathered write each, so there is nothing for Nagle to merge.
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(
          target,
          serveSocket(std::move(socket), std::move(*ticket), router, limits, memory, streams),
          asio::detached);
    }
  }

  const Router& router;
  const Limits limits;
  RequestMemory memory;
  RequestMemory streams;  // the writers of streamed responses
  // Set when serving starts, once the number of workers is known.
  std::optional<Peers> peers;
  // Filled before the threads start and then left alone; `guard` orders that against stop().
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::optional<tcp::acceptor> acceptor;
  std::mutex guard;
  bool stopped = false;
};

Server::Server(const Router& router, const Limits& limits)
    : impl_(std::make_unique<Impl>(router, limits)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::listen(const tcp::endpoint& endpoint,
                                                std::string_view shownAddress) {
  auto& acceptor = *impl_->acceptor;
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
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::expected<void, std::string> Server::run(unsigned threads) {
  if (!impl_->acceptor->is_open()) return std::unexpected("serve: not listening");
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> idleWork;
  {
    const std::lock_guard lock(impl_->guard);
    while (impl_->contexts.size() < std::max(threads, 1U))
      impl_->contexts.push_back(workerContext());
    for (auto& context : impl_->contexts) {
      // A worker without connections yet must still wait for them rather than return.
      idleWork.push_back(asio::make_work_guard(*context));
      if (impl_->stopped) context->stop();
    }
  }
  const auto caps =
      connectionCaps(descriptorLimit(), static_cast<unsigned>(impl_->contexts.size()));
  const Limits& limits = impl_->limits;
  impl_->peers.emplace(limits.connections != 0 ? limits.connections : caps.connections,
                       limits.peerConnections != 0 ? limits.peerConnections : caps.perPeer);
  asio::co_spawn(*impl_->contexts.front(), impl_->acceptLoop(), asio::detached);
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i)
    pool.emplace_back([context = impl_->contexts[i].get()] { context->run(); });
  impl_->contexts.front()->run();
  return {};
}

void Server::stop() {
  const std::lock_guard lock(impl_->guard);
  impl_->stopped = true;
  for (auto& context : impl_->contexts) context->stop();
}

}  // namespace mapper::http
