#pragma once
// The clients registry: every accepted registration, in order of arrival, for the life of the
// process. One mutex guards it; callers pass a callable that runs while it is held.

#include <cstddef>
#include <cstdint>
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
  // Registration data kept at most: hostname and DUID bytes plus 4 bytes per IAID.
  static constexpr std::size_t kDefaultCapacity = std::size_t{256} << 20;

  explicit Registry(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Appends the registration; false, with nothing changed, when it would exceed the capacity.
  bool add(payload client) {
    const std::size_t size = weight(client);
    std::lock_guard lock(mutex_);
    if (size > capacity_ - used_) return false;
    used_ += size;
    clients_.push_back(std::move(client));
    return true;
  }

  // Runs f(clients) under the lock; f may reorder the list and read it, but not grow it.
  template <class F>
  decltype(auto) withClients(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(clients_);
  }

 private:
  static std::size_t weight(const payload& client) {
    std::size_t size = client.Hostname.size() + 4 * client.IAIDs.size();
    for (const auto& duid : client.DUIDs) size += duid.size();
    return size;
  }

  std::mutex mutex_;
  std::vector<payload> clients_;
  std::size_t used_ = 0;
  const std::size_t capacity_;
};

}  // namespace mapper
