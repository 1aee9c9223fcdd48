/*
 * Runs the signal wait on a private context and thread: the first signal starts the drain, and
 * each one handled re-arms the wait.
 */
#include "service/stop_signals.hpp"

#include "service/system_manager.hpp"

#include <csignal>

namespace mapper::service {

StopSignals::StopSignals(server::Server& server, std::chrono::milliseconds grace)
    : server_(server), grace_(grace), signals_(context_, SIGTERM, SIGINT) {
  // Armed before the thread starts, since run() returns at once without pending work.
  await();
  thread_ = std::jthread([this] { context_.run(); });
}

StopSignals::~StopSignals() {
  // Otherwise the pending wait would keep run() going and join() blocked.
  context_.stop();
  thread_.join();
}

void StopSignals::await() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (received_.load() != 0) {
      if (signal == SIGINT) {
        // Ended by the signal itself, as the shell that sent it expects.
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
      }
    } else {
      received_ = signal;
      systemd::notify("STOPPING=1");
      server_.drain(grace_);
    }
    await();
  });
}

}  // namespace mapper::service
