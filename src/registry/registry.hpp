#pragma once
// The clients registry: every accepted registration, in order of arrival, within a budget of
// what the registrations cost, of which one client may hold a share only. One mutex guards it,
// held only to append or to hand out pointers, never while a page is built.

#include "limits/limits.hpp"
#include "registry/source.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace mapper::registry {

// One registration as a client sent it. The record's name is fixed by the service's rules.
struct payload {
  std::string Hostname;
  std::vector<std::string> DUIDs;
  std::vector<std::uint32_t> IAIDs;
  // The IPv4 address of each adapter, parallel to IAIDs (the n-th belongs to the n-th IAID),
  // in host order; empty when the client sent none, and then its rows take the address the
  // hostname gives.
  std::vector<std::uint32_t> IPv4s{};
  bool operator==(const payload&) const = default;
};

// Gives back what decoding left spare in the client's buffers, as the registry does with every
// client it stores, so that weight() counts what is kept.
void shrinkToFit(payload& client);

class Registry {
 public:
  // Append-only: a stored client never moves and never changes, so whoever holds a pointer to
  // it and the store reads it without the lock. Held through a shared_ptr, so that a whole new
  // store can take the place of this one while views still read the old.
  using Store = std::deque<payload>;

  // How recently each client of a store registered, by its index there: parallel to the store,
  // or empty while that is the order of arrival.
  using Recencies = std::deque<std::uint64_t>;

  // What a registration costs beyond its own record, such as what it adds to the pages that
  // list it. Called without the lock, from any thread.
  using Weigher = std::function<std::size_t(const payload&)>;

  // The weight each client holds; only clients that hold some have an entry.
  using Holdings = std::unordered_map<boost::asio::ip::address, std::size_t>;

  explicit Registry(Weigher weigher = {}, std::size_t capacity = kLimits.registry.capacity);

  // Appends the registration from the client `from`; false, with nothing changed, when it
  // would exceed the capacity or that client's share (always, while either is over it).
  bool add(payload client, const ClientKey& from = {});
  // The same for a client already shrunk to fit and weighed, by whoever had the time to.
  bool add(payload client, std::size_t weight, const ClientKey& from = {});

  // Clients shrunk to fit, with the sum of their weights and what each source holds of it.
  struct Weighed {
    Store clients;
    std::size_t weight = 0;
    Recencies recency{};
    Holdings held{};
  };

  // Shrinks the client to fit and appends it to `weighed` with its weight, counted against
  // `from`; false, with the client left out, when the sum would exceed the ceiling. A client's
  // share is not applied: what was stored is served.
  bool weighIn(Weighed& weighed, payload client, const ClientKey& from = {}) const;

  // Takes `clients`, in their order, as the whole registry when together they stay within the
  // ceiling; false, with nothing changed, otherwise. Views start over from the new store. Over
  // the capacity, nothing can be added until enough is gone again. They are ranked by arrival
  // and counted against no client.
  bool replace(Store clients);
  // The same for clients already shrunk and weighed, as the registrations file reads them,
  // ranked by the recency and counted against the sources they bring.
  bool replace(Weighed weighed);
  // Called after each replace() (the last watcher given), on the thread that replaced and
  // without the lock, so that what is derived from the old store lets go of it then rather
  // than at its next use.
  void onReplace(std::function<void()> watcher);

  // The client at `index` of the current store registered again: it becomes the most recent,
  // and the generation grows unless it was that already.
  void refresh(std::size_t index);

  // What the client costs: its record with every heap block it holds, so that even empty
  // registrations cannot grow memory without bound, and whatever the weigher adds.
  std::size_t weight(const payload& client) const;

  std::size_t capacity() const { return capacity_; }
  // What one client may hold at most.
  std::size_t share() const { return capacity_ / kLimits.registry.clientPart; }
  // What stored registrations read back may weigh at most: twice the capacity. Clients kept
  // before the weights of their pages grew (a longer DHCP_DOMAIN, say) are all still served,
  // while a file far beyond what this registry would ever have taken cannot exhaust memory.
  std::size_t ceiling() const { return 2 * capacity_; }
  std::size_t used() const;
  // The weight still free, none when over the capacity. A writer that must decide before it stores
  // a client elsewhere, and is the only one adding, can rely on it until its next add().
  std::size_t room() const;
  // The weight the client `from` may still add: within the room and what is left of its share.
  std::size_t room(const ClientKey& from) const;

  // One state of the registry, and what of it a reader has not seen yet.
  struct Added {
    std::shared_ptr<const Store> store;
    std::uint64_t generation = 0;
    std::size_t stored = 0;               // the clients of `store` in this state
    std::vector<const payload*> clients;  // the new ones, in order of arrival
    // How recently each client of `store` registered, by its index: a later arrival, or a later
    // registration that refreshed a stored client, gives a larger value; none (or a shorter
    // table) while that is the order of arrival. Of clients that claim one address, the
    // downloads keep the most recent.
    std::shared_ptr<const Recencies> recency{};
  };
  // The current state, with the clients stored after the first `seen` of `known`; all of them
  // when `known` is not the current store. Its recency is copied only when `ranked`: what
  // the views need once per state would cost every commit that only follows the store a copy
  // of an entry per client, under the lock.
  Added addedSince(const std::shared_ptr<const Store>& known, std::size_t seen,
                   bool ranked = false) const;

  // Names the registry's contents: it grows with every change, so it can key what is derived
  // from them. Generations of different registries have nothing to do with each other.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  static std::shared_ptr<Store> makeStore(Store clients);
  // With the lock held.
  void nextGeneration();
  std::size_t roomLeft() const;
  std::size_t shareLeft(const boost::asio::ip::address& client) const;

  const Weigher weigher_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::function<void()> replaced_;
  // Freed by the reclaimer, whoever drops it last (memory/reclaimer.hpp).
  std::shared_ptr<Store> store_ = makeStore({});
  std::size_t used_ = 0;
  Holdings held_;  // of used_, by client: no more entries than clients
  // Of store_. Kept outside the budget, as the rows of the registrations file are: only a
  // registry with a file is ever refreshed, and with a file its recency is what it read.
  Recencies recency_;
  std::uint64_t latest_ = 0;  // the largest of recency_
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace mapper::registry
