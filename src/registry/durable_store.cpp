#include "registry/durable_store.hpp"

#include "log/log.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <span>
#include <utility>

namespace mapper {

namespace asio = boost::asio;

namespace {

Error overBudget(const std::string& path) {
  return Error{"REGISTRY_DB " + path + ": the stored registrations exceed the registry's budget"};
}

}  // namespace

std::expected<std::unique_ptr<DurableStore>, Error> DurableStore::open(const std::string& path,
                                                                       Registry& clients,
                                                                       ReloadObserver observer) {
  auto stored = loadRegistrations(path, clients);
  if (!stored) return std::unexpected(stored.error());
  if (!clients.replace(std::move(*stored))) return std::unexpected(overBudget(path));
  auto file = RegistrationsFile::open(path);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<DurableStore>(std::move(*file), clients, std::move(observer));
}

DurableStore::DurableStore(RegistrationsFile file, Registry& clients, ReloadObserver observer)
    : file_(std::move(file)),
      clients_(clients),
      observer_(std::move(observer)),
      hangup_(context_, SIGHUP) {
  awaitHangup();
  thread_ = std::jthread([this] { context_.run(); });
}

// What is still queued is committed and answered rather than dropped: an unanswered caller's
// coroutine would otherwise be destroyed here, on the wrong thread. Once the hangup wait is
// over, and not taken up again by a hangup that came in just before, the thread runs out of
// work and ends.
DurableStore::~DurableStore() {
  asio::post(context_, [this] {
    stopping_ = true;
    hangup_.cancel();
  });
  work_.reset();
  thread_.join();
}

// The client is weighed here, on the caller's thread, so that the store's single thread is left
// with the database work alone.
asio::awaitable<DurableStore::Outcome> DurableStore::keep(payload client) {
  shrinkToFit(client);
  const std::size_t weight = clients_.weight(client);
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
      [this, weight](auto handler, payload client) {
        enqueue(Pending{std::move(client), weight,
                        [handler = std::move(handler)](Outcome outcome) mutable {
                          asio::post(asio::append(std::move(handler), outcome));
                        }});
      },
      asio::use_awaitable, std::move(client));
}

// Runs on the caller's thread; the queue itself is only ever touched on the store's. The first
// arrival after a commit posts the next one behind everything already waiting to be queued, so
// all that came in during a commit shares the following transaction.
void DurableStore::enqueue(Pending pending) {
  asio::post(context_, [this, pending = std::move(pending)]() mutable {
    queue_.push_back(std::move(pending));
    if (std::exchange(commitPosted_, true)) return;
    asio::post(context_, [this] { commitQueued(); });
  });
}

void DurableStore::commitQueued() {
  commitPosted_ = false;
  std::vector<Pending> batch = std::exchange(queue_, {});
  // This thread alone adds to the registry, so what fits the room now still fits after the
  // commit.
  std::size_t room = clients_.room();
  std::vector<const payload*> fitting;
  for (auto& pending : batch) {
    if (pending.weight > room) {
      pending.outcome = Outcome::full;
      continue;
    }
    room -= pending.weight;
    pending.outcome = Outcome::stored;
    fitting.push_back(&pending.client);
  }
  if (!fitting.empty()) {
    const auto committed = file_.append(fitting);
    if (committed)
      commits_.fetch_add(1, std::memory_order_relaxed);
    else
      log::line(committed.error().message);
    for (auto& pending : batch) {
      if (pending.outcome != Outcome::stored) continue;
      if (committed)
        clients_.add(std::move(pending.client), pending.weight);
      else
        pending.outcome = Outcome::failed;
    }
  }
  for (auto& pending : batch) pending.done(pending.outcome);
}

void DurableStore::awaitHangup() {
  hangup_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec || stopping_) return;
    if (observer_) observer_(true);
    reload();
    if (observer_) observer_(false);
    awaitHangup();
  });
}

// Commits run on this same thread, so every registration answered so far is in the file and
// is read back; those still queued are committed and added to the new registry afterwards.
void DurableStore::reload() {
  auto stored = file_.readAll(clients_);
  if (!stored) {
    log::line(stored.error().message);
    return;
  }
  const std::size_t count = stored->clients.size();
  if (!clients_.replace(std::move(*stored))) {
    log::line(overBudget(file_.path()).message);
    return;
  }
  log::line("REGISTRY_DB neu gelesen (" + std::to_string(commits()) +
            " Commits seit dem Start): " + std::to_string(count) + " Clients");
}

}  // namespace mapper
