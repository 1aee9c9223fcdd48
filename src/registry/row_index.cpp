/*
 * Maps each client's values to the file row and store index that hold it, keyed by pointers into
 * the registry's store, which store_ keeps alive. A whole store is indexed by reset(), optionally
 * from rows that prepare() built beforehand without the lock; catchUp() then adds what came later,
 * and refreshed() updates a single entry. The map changes under the exclusive lock and is read
 * under the shared one.
 */
#include "registry/row_index.hpp"

#include "memory/reclaimer.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace mapper::registry {

namespace {

void mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15 + (seed << 6) + (seed >> 2);
}

}  // namespace

std::size_t PayloadHash::operator()(const payload& client) const {
  const std::hash<std::string_view> text;
  std::size_t seed = text(client.Hostname);
  for (const auto& duid : client.DUIDs) mix(seed, text(duid));
  // Each list is followed by its count so that values moved between lists feed the hash
  // differently: IAIDs {1} with addresses {2} mix 1, 1, 2, 1, but IAIDs {1, 2} with no addresses
  // mix 1, 2, 2, 0.
  mix(seed, client.DUIDs.size());
  for (const std::uint32_t iaid : client.IAIDs) mix(seed, iaid);
  mix(seed, client.IAIDs.size());
  for (const std::uint32_t address : client.IPv4s) mix(seed, address);
  mix(seed, client.IPv4s.size());
  return seed;
}

void RowIndex::reset(const Registry::Added& all, std::span<const std::int64_t> ids,
                     std::span<const Seen> seen) {
  // With nothing prepared, take() starts at the first client and hashes them all while holding the
  // lock.
  reset({}, all, ids, seen);
}

RowIndex::Prepared RowIndex::prepare(const Registry::Store& clients,
                                     std::span<const std::int64_t> ids,
                                     std::span<const Seen> seen) {
  Prepared prepared;
  prepared.rows.reserve(clients.size());
  // Of equal clients, the map keeps the pointer to the first as its key but the row, index and
  // time of the last.
  for (std::size_t i = 0; i < clients.size() && i < ids.size(); ++i)
    prepared.rows.insert_or_assign(
        &clients[i], Held{ids[i], static_cast<std::uint32_t>(i), i < seen.size() ? seen[i] : 0});
  prepared.clients = std::min(clients.size(), ids.size());
  return prepared;
}

// The old rows go to the reclaimer, so lookups wait only for the swap and commits not at all.
void RowIndex::reset(Prepared prepared, const Registry::Added& all,
                     std::span<const std::int64_t> ids, std::span<const Seen> seen) {
  {
    std::unique_lock lock(mutex_);
    prepared.rows.swap(rows_);
    store_ = all.store;
    // Only clients beyond the prepared ones are hashed under the lock: with 1000 prepared and 1003
    // in the store, three are left.
    take(all, ids, seen, 0, prepared.clients);
  }
  memory::reclaimSliced(std::move(prepared.rows));
}

void RowIndex::catchUp(const Registry& clients, std::span<const std::int64_t> ids, Seen seen) {
  const auto added = clients.addedSince(store_, seen_);
  // Another store means that the indexed pointers and indices belong to one that was replaced, so
  // the map is built again rather than extended.
  if (added.store != store_) {
    const std::vector<Seen> each(ids.size(), seen);
    return reset(added, ids, each);
  }
  std::unique_lock lock(mutex_);
  take(added, ids, {}, seen);
}

// The new clients are the last of the store's, so their indices count back from its end. Each
// was seen as `seen` says, or all at `all` when it is empty.
void RowIndex::take(const Registry::Added& added, std::span<const std::int64_t> ids,
                    std::span<const Seen> seen, Seen all, std::size_t from) {
  // With 10 clients stored and 3 of them added, first is 7 and the new ones get the indices 7, 8
  // and 9.
  const std::size_t first = added.stored - added.clients.size();
  for (std::size_t i = from; i < added.clients.size() && i < ids.size(); ++i)
    rows_.insert_or_assign(added.clients[i], Held{ids[i], static_cast<std::uint32_t>(first + i),
                                                  i < seen.size() ? seen[i] : all});
  // The next catchUp() asks for clients from this count on.
  seen_ = added.stored;
}

RowIndex::Held RowIndex::find(const payload& client) const {
  std::shared_lock lock(mutex_);
  const auto found = rows_.find(client);
  return found == rows_.end() ? Held{} : found->second;
}

std::size_t RowIndex::size() const {
  std::shared_lock lock(mutex_);
  return rows_.size();
}

void RowIndex::refreshed(const payload& client, std::int64_t id, Seen seen) {
  std::unique_lock lock(mutex_);
  // A client not found is not inserted: the key would point at the caller's payload, which store_
  // does not keep alive. The index stays, as a refresh does not move the client in the store.
  if (const auto found = rows_.find(client); found != rows_.end()) {
    found->second.id = id;
    found->second.seen = seen;
  }
}

}  // namespace mapper::registry
