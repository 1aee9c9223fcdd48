#include "registry/row_index.hpp"

#include <functional>
#include <string_view>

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
  mix(seed, client.DUIDs.size());
  for (const std::uint32_t iaid : client.IAIDs) mix(seed, iaid);
  mix(seed, client.IAIDs.size());
  for (const std::uint32_t address : client.IPv4s) mix(seed, address);
  mix(seed, client.IPv4s.size());
  return seed;
}

void RowIndex::reset(const Registry::Added& all, std::span<const std::int64_t> ids) {
  rows_.clear();
  store_ = all.store;
  take(all, ids);
}

void RowIndex::catchUp(const Registry& clients, std::span<const std::int64_t> ids) {
  const auto added = clients.addedSince(store_, seen_);
  if (added.store != store_) return reset(added, ids);
  take(added, ids);
}

// The new clients are the last of the store's, so their indices count back from its end.
void RowIndex::take(const Registry::Added& added, std::span<const std::int64_t> ids) {
  const std::size_t first = added.stored - added.clients.size();
  for (std::size_t i = 0; i < added.clients.size() && i < ids.size(); ++i)
    rows_.insert_or_assign(added.clients[i], Held{ids[i], first + i});
  seen_ = added.stored;
}

RowIndex::Held RowIndex::find(const payload& client) const {
  const auto found = rows_.find(client);
  return found == rows_.end() ? Held{} : found->second;
}

void RowIndex::move(const payload& client, std::int64_t id) {
  if (const auto found = rows_.find(client); found != rows_.end()) found->second.id = id;
}

}  // namespace mapper::registry
