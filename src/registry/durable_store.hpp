#pragma once
// The optional durable side of the registry. Its own thread does all the database work: each
// registration is committed to the registrations file before it joins the in-memory registry,
// and what arrives while a commit runs goes into the next one, so concurrent registrations
// share the flush to the disk. SIGHUP makes it read the file again, in turn with the commits.

#include "error/error.hpp"
#include "registry/registrations_file.hpp"
#include "registry/registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace mapper {

class DurableStore {
 public:
  enum class Outcome { stored, full, failed };
  // Called on the store's thread with true before a re-read that a hangup asks for and with
  // false once it is over, so that whoever supervises the service can tell it is reloading.
  using ReloadObserver = std::function<void(bool reloading)>;

  // Loads the file at `path` (created when missing) into `clients`, then keeps it.
  static std::expected<std::unique_ptr<DurableStore>, Error> open(const std::string& path,
                                                                  Registry& clients,
                                                                  ReloadObserver observer = {});
  DurableStore(RegistrationsFile file, Registry& clients, ReloadObserver observer = {});
  ~DurableStore();
  DurableStore(const DurableStore&) = delete;
  DurableStore& operator=(const DurableStore&) = delete;

  // Stores the client: committed to the file, then added to the registry. `full` when it does
  // not fit the registry and `failed` when the commit failed; nothing is stored in either case.
  // The awaiting coroutine resumes on its own executor, which never waits for the disk.
  boost::asio::awaitable<Outcome> keep(payload client);

  // Transactions committed since open; with the registrations they held, what shows how well
  // concurrent registrations share commits.
  std::uint64_t commits() const { return commits_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    payload client;
    std::size_t weight;  // what weight() says, worked out on the caller's thread
    std::move_only_function<void(Outcome)> done;  // resumes the caller on its own executor
    Outcome outcome = Outcome::failed;
  };

  void enqueue(Pending pending);
  void commitQueued();
  void awaitHangup();
  void reload();

  RegistrationsFile file_;
  Registry& clients_;
  ReloadObserver observer_;
  boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  boost::asio::signal_set hangup_;
  // Touched on the store's thread only.
  std::vector<Pending> queue_;
  bool commitPosted_ = false;
  bool stopping_ = false;
  std::atomic<std::uint64_t> commits_{0};
  std::jthread thread_;
};

}  // namespace mapper
