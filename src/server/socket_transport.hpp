#pragma once
// An accepted socket as a connection's transport, with the time-outs: one timer per connection
// watches whichever read or send is in progress and closes the socket once that operation has
// gone longer than its limit without progress.

#include "limits/limits.hpp"
#include "server/transport.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace mapper::server {

// A socket bound to one worker's context by type, so its operations skip the type-erased
// executor.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class SocketTransport;
class Peers;

// The connections of one worker, touched on that worker's thread only unless said otherwise.
// Draining them ends those that wait for a next request at once and every other one once its
// exchange is over. Those waiting for a request, new or kept alive, are listed by how long they
// have waited, so that a server at its cap can close the longest waiting to make room.
class Connections {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Connections(const Peers& peers) : peers_(peers) {}
  void drain();
  bool draining() const { return draining_; }

  // When the connection waiting longest for a request began to wait, or nothing when none
  // waits; from any thread.
  std::optional<Clock::time_point> longestWaitSince() const;
  // Closes the connection waiting longest for a request; its peer's address, or nothing when
  // none waits.
  std::optional<std::string> closeLongestWaiting();
  // The server became crowded: every wait for a request gets the shorter patience.
  void shortenWaits();

 private:
  friend class SocketTransport;
  void startWait(SocketTransport& transport);
  void endWait(SocketTransport& transport);
  void publishLongestWait();

  const Peers& peers_;
  std::unordered_set<SocketTransport*> live_;
  // The waiting connections, the longest waiting first, linked through the transports.
  SocketTransport* firstWaiting_ = nullptr;
  SocketTransport* lastWaiting_ = nullptr;
  // firstWaiting_'s start, for the thread that accepts; kNoWait when none waits.
  static constexpr Clock::rep kNoWait = Clock::duration::max().count();
  std::atomic<Clock::rep> longestWait_ = kNoWait;
  bool draining_ = false;
};

class SocketTransport final : public Transport {
 public:
  SocketTransport(Socket socket, const ServerLimits& limits, Connections& connections);
  ~SocketTransport() override;
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  boost::asio::awaitable<std::size_t> readSome(boost::asio::mutable_buffer into,
                                               Awaiting what) override;
  boost::asio::awaitable<bool> send(std::span<const boost::asio::const_buffer> buffers) override;
  void shutdownSend() override;
  void beginHead() override;
  bool draining() const override { return connections_.draining(); }
  void limitSendQueue(std::size_t bytes) override;
  std::string_view peer() const override { return peer_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Watch;
  // An operation starts that may go `patience` past `since` without progress.
  void begin(Clock::time_point since, std::chrono::milliseconds patience);
  // Ends the read that waits for a next request, if one does.
  friend class Connections;
  void endIdleWait();
  // How long a wait for a request may last: shorter while the server is crowded.
  std::chrono::milliseconds requestWaitPatience() const;

  // Shared with the timer's pending wait, which may run after this transport is gone.
  std::shared_ptr<Watch> watch_;
  const ServerLimits& limits_;
  Connections& connections_;
  std::optional<Clock::time_point> lingerStart_;
  // When the request head being read began; the accept, for a new connection's first one.
  Clock::time_point headStart_ = Clock::now();
  bool firstHead_ = true;  // no head has begun yet: the connection is new
  std::string peer_;
  // In the list of waiting connections of Connections, while listed.
  bool waiting_ = false;
  SocketTransport* previousWaiting_ = nullptr;
  SocketTransport* nextWaiting_ = nullptr;
};

}  // namespace mapper::server
