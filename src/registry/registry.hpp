#pragma once
// The clients registry: every accepted registration, in order of arrival, for the life of the
// process. One mutex guards it; callers pass a callable that runs while it is held.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace mapper {

struct payload {
  std::string Hostname;
  std::vector<std::string> DUIDs;
  std::vector<std::uint32_t> IAIDs;
  bool operator==(const payload&) const = default;
};

class Registry {
 public:
  // A deque, so a registration never moves the clients already stored: with a vector, growing
  // past a million entries would stall every registration and view for tens of milliseconds.
  using Clients = std::deque<payload>;

  // Registration data kept at most, as counted by weight().
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 20;

  explicit Registry(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Appends the registration; false, with nothing changed, when it would exceed the capacity.
  bool add(payload client) {
    const std::size_t size = weight(client);
    std::lock_guard lock(mutex_);
    if (size > capacity_ - used_) return false;
    used_ += size;
    clients_.push_back(std::move(client));
    changed();
    return true;
  }

  // Runs f(clients) under the lock; f may reorder the list and read it, but not grow it.
  template <class F>
  decltype(auto) withClients(F&& f) {
    std::lock_guard lock(mutex_);
    changed();
    return std::forward<F>(f)(clients_);
  }

  // Runs sort(clients), then f(clients, generation), under the lock. The sort is skipped when
  // the list has not changed since it last ran, so it must be one that leaves a list it sorted
  // as it is (up to the order of equal elements), and always the same one.
  template <class Sort, class F>
  decltype(auto) withSorted(Sort&& sort, F&& f) {
    std::lock_guard lock(mutex_);
    if (sortedAt_ != generation()) {
      std::forward<Sort>(sort)(clients_);
      sortedAt_ = generation();
    }
    return std::forward<F>(f)(std::as_const(clients_), generation());
  }

  // Names the list's contents: it changes with every add and withClients, and no two
  // registries of the process ever share one, so it can key what is derived from the list.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // What one registration costs: hostname and DUID bytes plus 4 bytes per IAID, and the
  // records that hold them, so that even empty registrations cannot grow memory without bound.
  static std::size_t weight(const payload& client) {
    std::size_t size = sizeof(payload) + client.Hostname.size() + 4 * client.IAIDs.size();
    for (const auto& duid : client.DUIDs) size += sizeof(std::string) + duid.size();
    return size;
  }

 private:
  void changed() {
    generation_.store(next_.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
  }

  static inline std::atomic<std::uint64_t> next_{1};

  std::mutex mutex_;
  Clients clients_;
  std::size_t used_ = 0;
  const std::size_t capacity_;
  std::atomic<std::uint64_t> generation_{next_.fetch_add(1, std::memory_order_relaxed)};
  std::uint64_t sortedAt_ = 0;  // the generation the list was last sorted at
};

}  // namespace mapper
