#pragma once
// SIGTERM (what `systemctl stop` sends) and SIGINT (Ctrl+C) end the service gracefully: the
// server drains for a bounded time and run() returns. A second SIGINT ends the process at once,
// for whoever will not wait; what the store answered is on the disk either way.

#include "server/server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace mapper::service {

class StopSignals {
 public:
  // Watches for the signals on a thread of its own from now until destroyed.
  StopSignals(server::Server& server, std::chrono::milliseconds grace);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The signal that began the stop, or 0.
  int received() const { return received_.load(); }

 private:
  void await();

  server::Server& server_;
  const std::chrono::milliseconds grace_;
  boost::asio::io_context context_{1};
  boost::asio::signal_set signals_;
  std::atomic<int> received_ = 0;
  std::jthread thread_;
};

}  // namespace mapper::service
