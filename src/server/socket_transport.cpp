#include "server/socket_transport.hpp"

#include "server/peers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

namespace mapper::server {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>,
                                         asio::io_context::executor_type>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Setting a timer per operation would cost a timer-queue update (and often a system call) on
// every read and write. Instead each operation only notes when it started or last progressed;
// the timer sleeps at most `period`, the shortest limit an operation usually has, so an
// operation starting later can never be due before the timer wakes. Only a shorter limit (the
// linger) moves the timer forward.
struct SocketTransport::Watch {
  Watch(Socket s, const ServerLimits& limits)
      : socket(std::move(s)),
        timer(socket.get_executor()),
        period(std::min(
            {limits.requestStall, limits.responseStall, limits.idle, limits.requestHead})) {}

  static void arm(const std::shared_ptr<Watch>& watch, Clock::time_point at) {
    watch->timer.expires_at(at);
    watch->timer.async_wait([watch](const boost::system::error_code& ec) {
      if (!ec && !watch->ended) check(watch);
    });
  }

  static void check(const std::shared_ptr<Watch>& watch) {
    const auto now = Clock::now();
    if (watch->busy && now - watch->since >= watch->patience) {
      // Closing fails the operation in progress and every later one at once, so the
      // connection ends without waiting on this peer again.
      boost::system::error_code ignored;
      watch->socket.close(ignored);
      return;
    }
    auto next = now + watch->period;
    if (watch->busy) next = std::min(next, watch->since + watch->patience);
    arm(watch, next);
  }

  Socket socket;
  Timer timer;
  const Clock::duration period;
  Clock::time_point since;  // when the operation in progress started or last made progress
  Clock::duration patience{};
  bool busy = false;   // a read or send is in progress
  bool idle = false;   // the read in progress waits for a next request
  bool ended = false;  // the transport is gone; the timer's last wait must only let go
};

void Connections::drain() {
  draining_ = true;
  for (SocketTransport* transport : live_) transport->endIdleWait();
}

std::optional<Connections::Clock::time_point> Connections::longestWaitSince() const {
  const Clock::rep since = longestWait_.load(std::memory_order_relaxed);
  if (since == kNoWait) return std::nullopt;
  return Clock::time_point(Clock::duration(since));
}

std::optional<std::string> Connections::closeLongestWaiting() {
  SocketTransport* longest = firstWaiting_;
  if (longest == nullptr) return std::nullopt;
  endWait(*longest);
  // Closing, unlike cancelling, also drops a request that arrived meanwhile: the place is
  // taken, so the connection must end.
  boost::system::error_code ignored;
  longest->watch_->socket.close(ignored);
  return longest->peer_;
}

void Connections::shortenWaits() {
  for (SocketTransport* t = firstWaiting_; t != nullptr; t = t->nextWaiting_)
    t->begin(t->watch_->since, t->requestWaitPatience());
}

void Connections::startWait(SocketTransport& transport) {
  transport.waiting_ = true;
  transport.previousWaiting_ = lastWaiting_;
  transport.nextWaiting_ = nullptr;
  (lastWaiting_ != nullptr ? lastWaiting_->nextWaiting_ : firstWaiting_) = &transport;
  lastWaiting_ = &transport;
  if (firstWaiting_ == &transport) publishLongestWait();
}

void Connections::endWait(SocketTransport& transport) {
  if (!transport.waiting_) return;
  transport.waiting_ = false;
  const bool wasFirst = firstWaiting_ == &transport;
  (transport.previousWaiting_ != nullptr ? transport.previousWaiting_->nextWaiting_
                                         : firstWaiting_) = transport.nextWaiting_;
  (transport.nextWaiting_ != nullptr ? transport.nextWaiting_->previousWaiting_ : lastWaiting_) =
      transport.previousWaiting_;
  if (wasFirst) publishLongestWait();
}

void Connections::publishLongestWait() {
  longestWait_.store(
      firstWaiting_ != nullptr ? firstWaiting_->watch_->since.time_since_epoch().count() : kNoWait,
      std::memory_order_relaxed);
}

SocketTransport::SocketTransport(Socket socket, const ServerLimits& limits,
                                 Connections& connections)
    : watch_(std::make_shared<Watch>(std::move(socket), limits)),
      limits_(limits),
      connections_(connections) {
  connections_.live_.insert(this);
  boost::system::error_code ec;
  const auto address = watch_->socket.remote_endpoint(ec).address();
  if (!ec) peer_ = net::plainAddress(address).to_string();
  // Sends are tried at once and wait only when the socket is full (see send).
  watch_->socket.non_blocking(true, ec);
  Watch::arm(watch_, Clock::now() + watch_->period);
}

SocketTransport::~SocketTransport() {
  connections_.endWait(*this);
  connections_.live_.erase(this);
  watch_->ended = true;
  watch_->timer.cancel();
  boost::system::error_code ignored;
  watch_->socket.close(ignored);
}

void SocketTransport::begin(Clock::time_point since, std::chrono::milliseconds patience) {
  watch_->since = since;
  watch_->patience = patience;
  watch_->busy = true;
  const auto due = watch_->since + watch_->patience;
  if (due < watch_->timer.expiry()) Watch::arm(watch_, due);
}

// Cancelling, unlike closing, leaves a read that has already completed to deliver its bytes:
// that request was sent in time and is answered.
void SocketTransport::endIdleWait() {
  if (!watch_->busy || !watch_->idle) return;
  boost::system::error_code ignored;
  watch_->socket.cancel(ignored);
}

asio::awaitable<std::size_t> SocketTransport::readSome(asio::mutable_buffer into, Awaiting what) {
  const auto now = Clock::now();
  switch (what) {
    case Awaiting::nextRequest:
      // A new connection is there to send a request: until it does, it waits as a head does.
      begin(firstHead_ ? headStart_ : now, requestWaitPatience());
      connections_.startWait(*this);
      break;
    case Awaiting::head:
      // A head that keeps dripping never stalls, so it has a deadline in all too.
      if (headStart_ + limits_.requestHead < now + limits_.requestStall)
        begin(headStart_, limits_.requestHead);
      else
        begin(now, limits_.requestStall);
      break;
    case Awaiting::request:
      begin(now, limits_.requestStall);
      break;
    case Awaiting::linger:
      // Bounded in all, not per read: the client may well keep sending.
      if (!lingerStart_) lingerStart_ = now;
      begin(*lingerStart_, limits_.linger);
      break;
  }
  watch_->idle = what == Awaiting::nextRequest;
  auto [ec, n] = co_await watch_->socket.async_read_some(into, kTuple);
  connections_.endWait(*this);
  watch_->busy = false;
  watch_->idle = false;
  co_return ec ? 0 : n;
}

asio::awaitable<bool> SocketTransport::send(std::span<const asio::const_buffer> buffers) {
  begin(Clock::now(), limits_.responseStall);
  // Each attempt hands the kernel everything still unsent in one sendmsg, and waits for room
  // only once it took less: asio::async_write would cut every write at 64 KiB and reach the
  // kernel through the reactor even when the socket takes the whole flush at once.
  beast::buffers_suffix<std::span<const asio::const_buffer>> rest(buffers);
  auto& socket = watch_->socket;
  bool ok = true;
  while (beast::buffer_bytes(rest) > 0) {
    boost::system::error_code ec;
    const std::size_t sent = socket.send(rest, 0, ec);
    if (!ec) {
      // The client taking any bytes counts as progress.
      watch_->since = Clock::now();
      rest.consume(sent);
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (ec != asio::error::would_block) {
      ok = false;
      break;
    }
    auto [waited] = co_await socket.async_wait(Socket::wait_write, kTuple);
    if (waited) {
      ok = false;
      break;
    }
  }
  watch_->busy = false;
  co_return ok;
}

std::chrono::milliseconds SocketTransport::requestWaitPatience() const {
  const auto patience = firstHead_ ? limits_.requestHead : limits_.idle;
  return connections_.peers_.crowded() ? std::min(patience, limits_.crowdedIdle) : patience;
}

void SocketTransport::limitSendQueue(std::size_t bytes) {
  boost::system::error_code ignored;
  watch_->socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
}

void SocketTransport::beginHead() {
  if (!std::exchange(firstHead_, false)) headStart_ = Clock::now();
}

void SocketTransport::shutdownSend() {
  boost::system::error_code ignored;
  watch_->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace mapper::server
