#pragma once
// The DHCPv6 page's clients in page order at one registry generation: made once per
// generation, never changed after, and shared by every view of that generation.

#include "registry/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mapper::dhcp6 {

// A client with the key the page sorts it by: the hostname's simple Unicode lower-case
// mapping, compared as UTF-8 bytes.
struct SortedClient {
  const registry::payload* client;
  std::string key;
  std::size_t index = 0;  // the client's place in its store, which names it to the registry
};

// The key of a hostname: its simple Unicode lower-case mapping, in UTF-8; a byte that is not
// UTF-8 sorts as U+FFFD.
std::string sortKey(std::string_view hostname);

// The keys of one registry store, appended to as its clients are first seen; like the store,
// its elements never move and never change.
using SortKeys = std::deque<SortedClient>;

// What clients add to each of the page, the script and the CSV, in bytes.
struct OutputBytes {
  std::size_t page = 0;
  std::size_t script = 0;
  std::size_t csv = 0;
};

struct Dhcp6Snapshot {
  std::uint64_t generation = 0;
  std::shared_ptr<const registry::Registry::Store> store;  // keeps the clients alive
  std::size_t stored = 0;                   // how many of the store's clients it covers
  std::shared_ptr<SortKeys> keys;           // keeps the keys alive
  std::vector<const SortedClient*> sorted;  // the clients that have rows, in page order
  OutputBytes bytes;                        // what their rows add to the page and the files
  // How recently each client of the store registered, as the registry ranked them then.
  std::shared_ptr<const registry::Registry::Recencies> recency;
  // The recency of `client`: larger for the more recent.
  std::uint64_t recencyOf(const SortedClient& client) const {
    return recency && client.index < recency->size() ? (*recency)[client.index] : client.index;
  }
};

// The snapshot of `added`, made from `last`: only the new clients get keys, are sorted among
// themselves and merged into last's order, so the cost beyond copying last's small entries
// grows with what is new. Equal keys stay in order of arrival. `bytes` gives what a
// client's rows add to the page and the files. Calls must not overlap: they append to the keys they
// share.
std::shared_ptr<const Dhcp6Snapshot> nextSnapshot(
    const Dhcp6Snapshot& last, const registry::Registry::Added& added,
    const std::function<OutputBytes(const registry::payload&)>& bytes);

}  // namespace mapper::dhcp6
