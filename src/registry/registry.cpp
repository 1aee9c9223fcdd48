/*
 * Admits registrations against a weight budget, ranks them by recency and hands readers pointers
 * into a shared store. Shrinking and weighing come before the mutex is taken; under it the weight
 * is checked against the free room and the source's share, then store, totals and ranks change
 * together and the generation grows. A full replacement is collected through weighIn(), bounded by
 * the ceiling instead, and swapped in whole. Readers holding the old store keep it alive until
 * they drop it.
 */
#include "registry/registry.hpp"

#include "memory/heap_cost.hpp"
#include "memory/reclaimer.hpp"

#include <algorithm>
#include <utility>

namespace mapper::registry {

void shrinkToFit(payload& client) {
  client.Hostname.shrink_to_fit();
  for (auto& duid : client.DUIDs) duid.shrink_to_fit();
  client.DUIDs.shrink_to_fit();
  client.IAIDs.shrink_to_fit();
  client.IPv4s.shrink_to_fit();
}

Registry::Registry(Weigher weigher, std::size_t capacity)
    : weigher_(std::move(weigher)), capacity_(capacity) {}

// Counts capacities, not sizes, so a client must go through shrinkToFit() first or spare buffer
// space is charged to it.
std::size_t Registry::weight(const payload& client) const {
  std::size_t size = memory::dequeCost<payload>() + memory::stringCost(client.Hostname) +
                     memory::heapCost(client.DUIDs.capacity() * sizeof(std::string)) +
                     memory::heapCost(client.IAIDs.capacity() * sizeof(std::uint32_t)) +
                     memory::heapCost(client.IPv4s.capacity() * sizeof(std::uint32_t));
  for (const auto& duid : client.DUIDs) size += memory::stringCost(duid);
  return weigher_ ? size + weigher_(client) : size;
}

void Registry::refresh(std::size_t index) {
  std::lock_guard lock(mutex_);
  const std::size_t size = store_->size();
  if (index >= size) return;
  if (recency_.empty()) {
    // Until the first refresh, recency is arrival: the last client is the most recent.
    if (index == size - 1) return;
    // Writes out the ranks that arrival order implied. With three clients, refresh(0) makes 0,1,2
    // and then 3,1,2; a second refresh(0) finds the largest rank already there and changes
    // nothing.
    for (std::size_t i = 0; i < size; ++i) recency_.push_back(i);
    latest_ = size - 1;
  }
  if (recency_[index] == latest_) return;
  recency_[index] = ++latest_;
  nextGeneration();
}

bool Registry::add(payload client, const ClientKey& from) {
  shrinkToFit(client);
  const std::size_t size = weight(client);
  return add(std::move(client), size, from);
}

bool Registry::add(payload client, std::size_t size, const ClientKey& from) {
  std::lock_guard lock(mutex_);
  if (size > roomLeft() || (from && size > shareLeft(*from))) return false;
  if (from) held_[*from] += size;
  used_ += size;
  store_->push_back(std::move(client));
  // While the table is empty the index itself is the rank; once it exists it must grow with the
  // store.
  if (!recency_.empty()) recency_.push_back(++latest_);
  nextGeneration();
  return true;
}

bool Registry::weighIn(Weighed& weighed, payload client, const ClientKey& from) const {
  shrinkToFit(client);
  const std::size_t size = weight(client);
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (weighed.weight > ceiling() || size > ceiling() - weighed.weight) return false;
  weighed.weight += size;
  if (from) weighed.held[*from] += size;
  weighed.clients.push_back(std::move(client));
  return true;
}

bool Registry::replace(Store clients) {
  Weighed weighed;
  for (auto& client : clients)
    if (!weighIn(weighed, std::move(client))) return false;
  return replace(std::move(weighed));
}

bool Registry::replace(Weighed weighed) {
  if (weighed.weight > ceiling()) return false;
  if (!weighed.recency.empty() && weighed.recency.size() != weighed.clients.size()) return false;
  auto store = makeStore(std::move(weighed.clients));
  Recencies recency = std::move(weighed.recency);
  std::function<void()> watcher;
  // Must be the largest rank, so that the next one given outranks all: 5,9,7 gives 9, and the next
  // is 10.
  const std::uint64_t latest =
      recency.empty() ? 0 : *std::max_element(recency.begin(), recency.end());
  {
    std::lock_guard lock(mutex_);
    store_.swap(store);
    recency_.swap(recency);
    latest_ = latest;
    used_ = weighed.weight;
    held_.swap(weighed.held);
    nextGeneration();
    // Copied under the lock but called after it, since a watcher that asks the registry anything
    // would block on the mutex.
    watcher = replaced_;
  }
  if (watcher) watcher();
  // What was replaced goes to the reclaimer, the store once the last view lets it go.
  memory::reclaimSliced(std::move(recency));
  memory::reclaimSliced(std::move(weighed.held));
  return true;
}

void Registry::onReplace(std::function<void()> watcher) {
  std::lock_guard lock(mutex_);
  replaced_ = std::move(watcher);
}

std::shared_ptr<Registry::Store> Registry::makeStore(Store clients) {
  return {new Store(std::move(clients)), memory::SlicedDelete<Store>{}};
}

void Registry::nextGeneration() {
  // A separate load and store suffice because callers hold the mutex; the release pairs with the
  // acquire in generation().
  generation_.store(generation_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

std::size_t Registry::roomLeft() const {
  // A replacement may exceed the capacity: with 150 used of 100 this gives 0 rather than a
  // wrapped, huge number.
  return used_ > capacity_ ? 0 : capacity_ - used_;
}

std::size_t Registry::shareLeft(const boost::asio::ip::address& client) const {
  const auto held = held_.find(client);
  const std::size_t holds = held == held_.end() ? 0 : held->second;
  return holds > share() ? 0 : share() - holds;
}

std::size_t Registry::room() const {
  std::lock_guard lock(mutex_);
  return roomLeft();
}

std::size_t Registry::room(const ClientKey& from) const {
  std::lock_guard lock(mutex_);
  return from ? std::min(roomLeft(), shareLeft(*from)) : roomLeft();
}

std::size_t Registry::used() const {
  std::lock_guard lock(mutex_);
  return used_;
}

Registry::Added Registry::addedSince(const std::shared_ptr<const Store>& known, std::size_t seen,
                                     bool ranked) const {
  std::lock_guard lock(mutex_);
  Added added{store_, generation_.load(std::memory_order_relaxed), store_->size(), {}};
  // With five stored and three seen, the last two are returned; for another store, all five.
  // `seen` must not exceed the store's size.
  const std::size_t from = known == store_ ? seen : 0;
  added.clients.reserve(added.stored - from);
  for (auto at = store_->begin() + static_cast<std::ptrdiff_t>(from); at != store_->end(); ++at)
    added.clients.push_back(&*at);
  if (ranked && !recency_.empty()) added.recency = std::make_shared<const Recencies>(recency_);
  return added;
}

}  // namespace mapper::registry
