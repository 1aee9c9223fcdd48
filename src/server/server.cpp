#include "server/server.hpp"

#include "http/refusal_log.hpp"
#include "http/request_memory.hpp"
#include "limits/limits.hpp"
#include "server/connection.hpp"
#include "server/peers.hpp"
#include "server/socket_transport.hpp"
#include "text/ascii.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace mapper::server {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  Impl(const http::Router& r, const ServerLimits& l, TrustedProxies p)
      : router(r),
        limits(l),
        proxies(std::move(p)),
        memory(limits.requestBytes, limits.peerRequestBytes, limits.requestReserve,
               limits.smallRequestBytes),
        streams(limits.streamBytes, limits.peerStreamBytes) {
    addWorker();
    acceptor.emplace(*contexts.front());
    grace.emplace(*contexts.front());
  }

  void addWorker() {
    contexts.push_back(workerContext());
    connections.push_back(std::make_unique<Connections>(peers));
  }

  ~Impl() {
    // A pending accept holds a socket of another worker's context, so the acceptor and its
    // context go before the others.
    idleWork.clear();
    grace.reset();
    acceptor.reset();
    for (auto& context : contexts) context.reset();
  }

  // The ticket outlives the connection, whose shares its client's counts hold.
  asio::awaitable<void> serve(Socket socket, Peers::Ticket ticket, std::size_t worker,
                              bool trustedProxy) {
    {
      SocketTransport transport(std::move(socket), limits, *connections[worker]);
      // Named: GCC 12 destroys a temporary in a co_await's operand twice.
      const ConnectionBounds bounds{.requests = memory,
                                    .streams = &streams,
                                    .client = &ticket.bytes(),
                                    .refusals = refusals,
                                    .proxied = trustedProxy ? &peers : nullptr};
      co_await serveConnection(transport, router, bounds);
    }
    if (live.fetch_sub(1) == 1 && draining.load())
      asio::post(*contexts.front(), [this] { grace->cancel(); });
  }

  // On the first worker's thread, which owns the acceptor and the grace timer. Once the
  // connections have ended and the workers have nothing left to wait for, their run() returns.
  void beginDrain(std::chrono::milliseconds patience) {
    draining = true;
    boost::system::error_code ignored;
    acceptor->close(ignored);
    grace->expires_after(patience);
    grace->async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      cut = live.load();
      const std::lock_guard lock(guard);
      for (auto& context : contexts) context->stop();
    });
    if (live.load() == 0) grace->cancel();
    const std::lock_guard lock(guard);
    for (std::size_t i = 0; i < contexts.size(); ++i)
      asio::post(*contexts[i], [worker = connections[i].get()] { worker->drain(); });
    idleWork.clear();
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer backoff(*contexts.front());
    std::size_t next = 0;
    for (;;) {
      const std::size_t worker = next;
      auto& target = *contexts[worker];
      auto [ec, socket] = co_await acceptor->async_accept(target.get_executor(), kTuple);
      if (!acceptor->is_open()) co_return;
      if (ec) {
        // A client that gave up before we took its connection is no reason to wait.
        if (ec != asio::error::connection_aborted) {
          backoff.expires_after(kLimits.connections.acceptBackoff);
          co_await backoff.async_wait(kTuple);
        }
        continue;
      }
      boost::system::error_code ignored;
      const auto peer = socket.remote_endpoint(ignored);
      if (ignored) continue;
      const bool trustedProxy = proxies.trusts(peer.address());
      auto ticket = admit(peer.address(), trustedProxy);
      // Over a cap the connection is closed at once, unread: the loop goes straight on to the
      // next, and the descriptors kept in reserve stay free for clients that are let in.
      if (!ticket) continue;
      next = (next + 1) % contexts.size();
      // Responses go out in one gathered write each, so there is nothing for Nagle to merge.
      socket.set_option(tcp::no_delay(true), ignored);
      ++live;
      asio::co_spawn(target, serve(std::move(socket), std::move(*ticket), worker, trustedProxy),
                     asio::detached);
    }
  }

  // A ticket for a new connection from `address`. At the total cap the connection that has
  // waited longest for a request is closed to make room, as long as few such closes are still
  // under way; the refused are logged.
  // A trusted proxy's connections carry many clients, so only the total cap holds them.
  std::optional<Peers::Ticket> admit(const asio::ip::address& address, bool trustedProxy) {
    const auto client = net::clientKey(address);
    const auto cap = trustedProxy ? Peers::Cap::total : Peers::Cap::clientAndTotal;
    auto ticket = [&] {
      auto first = peers.admit(client, cap);
      if (first || first.error() != Peers::Full::all || !closeLongestWaiting()) return first;
      return peers.admit(client, cap, kLimits.connections.closesUnderWay);
    }();
    if (!ticket) {
      const bool ownCap = ticket.error() == Peers::Full::client;
      logRefused(address, ownCap ? "Verbindungslimit des Clients" : "Verbindungslimit");
      return std::nullopt;
    }
    // The connections that waited with the longer patience get the shorter one too.
    if (peers.crowded() && !std::exchange(crowded, true)) {
      for (std::size_t i = 0; i < contexts.size(); ++i)
        asio::post(*contexts[i], [worker = connections[i].get()] { worker->shortenWaits(); });
    } else if (!peers.crowded()) {
      crowded = false;
    }
    return std::move(*ticket);
  }

  // Closes the connection of any worker that has waited longest for a request, on that
  // worker's thread; false when none waits.
  bool closeLongestWaiting() {
    std::optional<std::size_t> longest;
    std::optional<Connections::Clock::time_point> since;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      const auto waiting = connections[i]->longestWaitSince();
      if (waiting && (!since || *waiting < *since)) {
        since = waiting;
        longest = i;
      }
    }
    if (!longest) return false;
    auto& context = *contexts[*longest];
    asio::post(context, [this, &context, worker = connections[*longest].get()] {
      if (const auto peer = worker->closeLongestWaiting())
        http::logRefusal(refusals, context.get_executor(),
                         {"Verbindung geschlossen", "Platz für eine neue Verbindung", {}, *peer});
    });
    return true;
  }

  // On the accept loop's thread.
  void logRefused(const asio::ip::address& address, std::string_view why) {
    const std::string peer = net::plainAddress(address).to_string();
    http::logRefusal(refusals, contexts.front()->get_executor(),
                     {"Verbindung abgelehnt", why, {}, peer});
  }

  const http::Router& router;
  const ServerLimits limits;
  const TrustedProxies proxies;
  http::RequestMemory memory;
  http::RequestMemory streams;  // the writers of streamed responses
  // Its caps are set when serving starts, once the number of workers is known.
  Peers peers;
  bool crowded = false;  // as the accept loop last saw it
  // Shared with the timers that write what a flood of refusals left out.
  std::shared_ptr<http::RefusalLog> refusals = std::make_shared<http::RefusalLog>();
  // Filled before the threads start and then left alone; `guard` orders that against stop()
  // and drain().
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<Connections>> connections;  // each touched on its worker only
  std::vector<Guard> idleWork;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> grace;  // cuts what a drain left running
  std::mutex guard;
  bool stopped = false;
  std::atomic<bool> draining = false;
  std::atomic<std::size_t> live = 0;  // connections being served
  std::atomic<std::size_t> cut = 0;
};

Server::Server(const http::Router& router, const ServerLimits& limits, TrustedProxies proxies)
    : impl_(std::make_unique<Impl>(router, limits, std::move(proxies))) {}

Server::~Server() = default;

std::expected<void, Error> Server::listen(const tcp::endpoint& endpoint,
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
  return std::unexpected(Error{"listen tcp " + std::string(shownAddress) + ": " + operation + ": " +
                               lowerCase(ec.message())});
}

std::expected<void, Error> Server::adopt(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      (address.ss_family != AF_INET && address.ss_family != AF_INET6))
    return std::unexpected(
        Error{"listen: descriptor " + std::to_string(descriptor) + " is not a TCP socket"});
  boost::system::error_code ec;
  impl_->acceptor->assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), descriptor, ec);
  if (ec)
    return std::unexpected(
        Error{"listen: descriptor " + std::to_string(descriptor) + ": " + lowerCase(ec.message())});
  return {};
}

unsigned short Server::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::string Server::authority() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  if (ec) return {};
  const auto address = net::plainAddress(endpoint.address());
  // A socket on every address serves this host's own name too, the one to open on it.
  std::string host = address.is_unspecified() ? "localhost" : address.to_string();
  if (address.is_v6() && !address.is_unspecified()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

std::expected<void, Error> Server::run(unsigned threads) {
  if (!impl_->acceptor->is_open()) return std::unexpected(Error{"serve: not listening"});
  {
    const std::lock_guard lock(impl_->guard);
    while (impl_->contexts.size() < std::max(threads, 1U)) impl_->addWorker();
    for (auto& context : impl_->contexts) {
      // A worker without connections yet must still wait for them rather than return.
      impl_->idleWork.push_back(asio::make_work_guard(*context));
      if (impl_->stopped) context->stop();
    }
  }
  const auto caps =
      connectionCaps(descriptorLimit(), static_cast<unsigned>(impl_->contexts.size()));
  const ServerLimits& limits = impl_->limits;
  impl_->peers.setCaps(limits.connections != 0 ? limits.connections : caps.connections,
                       limits.peerConnections != 0 ? limits.peerConnections : caps.perClient);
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

// Posted even before run(): the first worker runs it once the others exist.
void Server::drain(std::chrono::milliseconds grace) {
  asio::post(*impl_->contexts.front(), [impl = impl_.get(), grace] {
    if (!impl->draining) impl->beginDrain(grace);
  });
}

std::size_t Server::cut() const {
  return impl_->cut.load();
}

}  // namespace mapper::server
