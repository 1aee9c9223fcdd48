#pragma once
// The row of the registrations file that holds each client in memory, found by the client's
// values, so that a client registering again exactly as before refreshes its row instead of
// adding one, and when that row was last seen, so that a refresh soon after the last one has
// nothing to write. The store's thread alone changes it; any thread may look a client up.

#include "registry/registrations_file.hpp"
#include "registry/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>

namespace mapper::registry {

// Hashes and compares clients by their values, byte for byte; usable through pointers too.
struct PayloadHash {
  using is_transparent = void;
  std::size_t operator()(const payload& client) const;
  std::size_t operator()(const payload* client) const { return (*this)(*client); }
};
struct PayloadEqual {
  using is_transparent = void;
  static const payload& of(const payload& client) { return client; }
  static const payload& of(const payload* client) { return *client; }
  bool operator()(const auto& a, const auto& b) const { return of(a) == of(b); }
};

class RowIndex {
 public:
  // Where a client is kept: the row of the file (0 when none holds it), its index in the
  // registry's store, which a refresh names, and when the row was last seen. The index fits
  // 32 bits: a registry within its ceiling holds far fewer clients.
  struct Held {
    std::int64_t id = 0;
    std::uint32_t index = 0;
    Seen seen = 0;
  };
  using Rows = std::unordered_map<const payload*, Held, PayloadHash, PayloadEqual>;

  // Every client of the registry's current state, which must be all of it, with the rows that
  // hold them and when each was last seen, in the same order. Of clients with equal values, the
  // latest row is the one found: an older file may hold a client more than once.
  void reset(const Registry::Added& all, std::span<const std::int64_t> ids,
             std::span<const Seen> seen);
  // The rows of clients that are to be the registry's whole store, built on any thread before
  // they are: a store moved into the registry keeps its clients where they are.
  struct Prepared {
    Rows rows;
    std::size_t clients = 0;  // the first clients of the store, which `rows` hold
  };
  static Prepared prepare(const Registry::Store& clients, std::span<const std::int64_t> ids,
                          std::span<const Seen> seen);
  // As reset(), with the rows of the first clients prepared; `ids` and `seen` name all.
  void reset(Prepared prepared, const Registry::Added& all, std::span<const std::int64_t> ids,
             std::span<const Seen> seen);
  // The clients added to the registry since, which `ids` hold in their order, all seen `seen`.
  void catchUp(const Registry& clients, std::span<const std::int64_t> ids, Seen seen);

  // Where the client with these values is kept.
  Held find(const payload& client) const;
  // How many clients it holds.
  std::size_t size() const;
  // The client with these values was seen `seen` and is held by the row `id` now.
  void refreshed(const payload& client, std::int64_t id, Seen seen);

 private:
  // With the lock held for writing; from the `from`-th of the added clients on.
  void take(const Registry::Added& added, std::span<const std::int64_t> ids,
            std::span<const Seen> seen, Seen all, std::size_t from = 0);
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const Registry::Store> store_;  // keeps the clients pointed to alive
  std::size_t seen_ = 0;
  Rows rows_;
};

}  // namespace mapper::registry
