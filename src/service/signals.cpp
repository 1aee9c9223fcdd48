#include "service/signals.hpp"

#include "service/system_manager.hpp"

#include <csignal>

namespace mapper::service {

namespace {

// Ended by the signal itself, as the shell or manager that sent it expects.
void endBy(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

Signals::Signals() : signals_(context_, SIGTERM, SIGINT, SIGHUP) {
  await();
  thread_ = std::jthread([this] { context_.run(); });
}

Signals::~Signals() {
  context_.stop();
  thread_.join();
}

void Signals::rereadOnHangup(registry::DurableStore* store) {
  const std::lock_guard lock(mutex_);
  store_ = store;
}

void Signals::drainOnStop(server::Server* server, std::chrono::milliseconds grace) {
  const std::lock_guard lock(mutex_);
  server_ = server;
  grace_ = grace;
}

void Signals::await() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    take(signal);
    await();
  });
}

void Signals::take(int signal) {
  const std::lock_guard lock(mutex_);
  if (signal == SIGHUP) {
    if (store_ != nullptr) store_->reread();
    return;
  }
  if (server_ == nullptr) return endBy(signal);
  if (received_.load() != 0) {
    if (signal == SIGINT) endBy(SIGINT);
    return;
  }
  received_ = signal;
  systemd::notify("STOPPING=1");
  server_->drain(grace_);
}

}  // namespace mapper::service
