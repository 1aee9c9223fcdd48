#pragma once
// The row of the registrations file that holds each client in memory, found by the client's
// values, so that a client registering again exactly as before refreshes its row instead of
// adding one.

#include "registry/registry.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Every client of the registry's current state, which must be all of it, with the rows that
  // hold them, in the same order. Of clients with equal values, the latest row is the one
  // found: an older file may hold a client more than once.
  void reset(const Registry::Added& all, std::span<const std::int64_t> ids);
  // The clients added to the registry since, which `ids` hold in their order.
  void catchUp(const Registry& clients, std::span<const std::int64_t> ids);

  // Where a client is kept: the row of the file (0 when none holds it) and its index in the
  // registry's store, which a refresh names.
  struct Held {
    std::int64_t id = 0;
    std::size_t index = 0;
  };
  // Where the client with these values is kept.
  Held find(const payload& client) const;
  // The client with these values is held by another row now.
  void move(const payload& client, std::int64_t id);

 private:
  void take(const Registry::Added& added, std::span<const std::int64_t> ids);

  std::shared_ptr<const Registry::Store> store_;  // keeps the clients pointed to alive
  std::size_t seen_ = 0;
  std::unordered_map<const payload*, Held, PayloadHash, PayloadEqual> rows_;
};

}  // namespace mapper::registry
