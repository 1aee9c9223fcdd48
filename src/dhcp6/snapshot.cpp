#include "dhcp6/snapshot.hpp"

#include "memory/reclaimer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

namespace mapper::dhcp6 {

std::string sortKey(std::string_view hostname) {
  std::string key;
  key.reserve(hostname.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hostname.data());
  const auto length = static_cast<std::int32_t>(hostname.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    char encoded[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(encoded, n, u_tolower(c));
    key.append(encoded, n);
  }
  return key;
}

namespace {

// std::string compares its bytes as unsigned values and puts a prefix first.
bool byKey(const SortedClient* a, const SortedClient* b) {
  return a->key < b->key;
}

}  // namespace

std::shared_ptr<const Dhcp6Snapshot> nextSnapshot(
    const Dhcp6Snapshot& last, const registry::Registry::Added& added,
    const std::function<OutputBytes(const registry::payload&)>& bytes) {
  auto next = std::make_shared<Dhcp6Snapshot>();
  next->generation = added.generation;
  next->store = added.store;
  next->stored = added.stored;
  next->recency = added.recency;
  // A store the last snapshot did not cover starts the order afresh.
  const bool continues = last.store == added.store;
  next->keys = continues
                   ? last.keys
                   : std::shared_ptr<SortKeys>(new SortKeys, memory::SlicedDelete<SortKeys>{});
  if (continues) next->bytes = last.bytes;

  // Each new client with its place in arrival order, which breaks ties between equal keys.
  std::vector<std::pair<const SortedClient*, std::size_t>> fresh;
  std::size_t index = added.stored - added.clients.size();
  for (const registry::payload* client : added.clients) {
    const std::size_t place = index++;
    if (client->IAIDs.empty()) continue;
    next->keys->push_back({client, sortKey(client->Hostname), place});
    fresh.emplace_back(&next->keys->back(), fresh.size());
    const OutputBytes added = bytes(*client);
    next->bytes.page += added.page;
    next->bytes.script += added.script;
    next->bytes.csv += added.csv;
  }
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->key, a.second) < std::tie(b.first->key, b.second);
  });

  // Each new client goes after the last of the earlier ones whose key is not greater, so the
  // runs between them are copied whole.
  std::span<const SortedClient* const> earlier;
  if (continues) earlier = last.sorted;
  next->sorted.reserve(earlier.size() + fresh.size());
  auto from = earlier.begin();
  for (const auto& entry : fresh) {
    const SortedClient* client = entry.first;
    const auto to = std::upper_bound(from, earlier.end(), client, byKey);
    next->sorted.insert(next->sorted.end(), from, to);
    next->sorted.push_back(client);
    from = to;
  }
  next->sorted.insert(next->sorted.end(), from, earlier.end());
  return next;
}

}  // namespace mapper::dhcp6
