#pragma once
// The service's signals, owned by one object from the start of main to its end.
// SIGTERM (what `systemctl stop` sends) and SIGINT (Ctrl+C) end the service gracefully: the
// server drains for a bounded time and run() returns. A second SIGINT ends the process at once,
// for whoever will not wait; what the store answered is on the disk either way. Until there is
// a server to drain, and once it stopped serving, they end the process as they do by default.
// SIGHUP (what `systemctl reload` sends) has the store read its file again. Before the store
// is open, and without one, it is ignored: it must not end the service with every registration
// it holds in memory, and systemd restarts no service a hangup ended.

#include "registry/durable_store.hpp"
#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace mapper::service {

class Signals {
 public:
  // Watches for the signals on a thread of its own from now until destroyed.
  Signals();
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // From now on a hangup has `store` read its file again; nothing again once called with
  // nullptr, which must come before the store goes.
  void rereadOnHangup(registry::DurableStore* store);
  // From now on the first stop signal drains `server` for `grace`; with nullptr, once it has
  // stopped serving, the signals end the process again.
  void drainOnStop(server::Server* server, std::chrono::milliseconds grace = {});

  // The signal that began the drain, or 0.
  int received() const { return received_.load(); }

 private:
  void await();
  void take(int signal);

  boost::asio::io_context context_{1};
  boost::asio::signal_set signals_;
  std::mutex mutex_;  // orders the handler against the calls that change what it tells
  registry::DurableStore* store_ = nullptr;
  server::Server* server_ = nullptr;
  std::chrono::milliseconds grace_{};
  std::atomic<int> received_ = 0;
  std::jthread thread_;
};

}  // namespace mapper::service
