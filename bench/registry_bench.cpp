// Registration decoding and the DHCPv6 page's snapshot, the costs that grow with clients.

#include "dhcp6/cost.hpp"
#include "dhcp6/dhcp6.hpp"
#include "dhcp6/rows.hpp"
#include "dhcp6/snapshot.hpp"
#include "registry/decode.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

void BM_decodePayload(benchmark::State& state) {
  const std::string_view body =
      R"({"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7,8]})";
  for (auto _ : state) benchmark::DoNotOptimize(mapper::registry::decodePayload(body));
}
BENCHMARK(BM_decodePayload);

// What weighing a real registration adds to it: its rows derived and escaped, its sort key.
void BM_weighRegistration(benchmark::State& state) {
  const auto settings =
      mapper::settings::readSettings([](const char*) -> const char* { return nullptr; });
  const auto page = mapper::dhcp6::preparePage().value();
  const mapper::registry::Registry registry(mapper::dhcp6::RegistrationCost(settings, page));
  const mapper::registry::payload client{
      "PC1015-wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww",
      {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"},
      {4294967293u, 4294967294u, 4294967295u}};
  for (auto _ : state) benchmark::DoNotOptimize(registry.weight(client));
}
BENCHMARK(BM_weighRegistration);

// Hostnames in mixed case and shuffled order, as registrations arrive.
std::vector<mapper::registry::payload> clients(std::size_t count) {
  static constexpr const char* kCases[] = {"PC", "pc", "Pc", "pC"};
  std::vector<mapper::registry::payload> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    mapper::registry::payload client;
    client.Hostname = kCases[i % 4] + std::to_string(10000 + i);
    client.DUIDs = {"00-01-00-01-2A-3B-4C-5D-00-15-5D-00-00-01"};
    client.IAIDs = {static_cast<std::uint32_t>(2 * i + 1), static_cast<std::uint32_t>(2 * i + 2)};
    list.push_back(std::move(client));
  }
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  return list;
}

// The snapshots' figures of output bytes play no part in these costs.
mapper::dhcp6::OutputBytes noBytes(const mapper::registry::payload&) {
  return {};
}

// A view's first snapshot: every client keyed and sorted.
void BM_firstSnapshot(benchmark::State& state) {
  mapper::registry::Registry registry;
  for (auto& client : clients(static_cast<std::size_t>(state.range(0))))
    registry.add(std::move(client));
  const mapper::dhcp6::Dhcp6Snapshot empty;
  for (auto _ : state) {
    const auto snapshot =
        mapper::dhcp6::nextSnapshot(empty, registry.addedSince(nullptr, 0), noBytes);
    benchmark::DoNotOptimize(snapshot->sorted.front());
  }
}
BENCHMARK(BM_firstSnapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The snapshot after one more registration: the new client is merged into the order, which
// is copied, never sorted again.
void BM_nextSnapshot(benchmark::State& state) {
  mapper::registry::Registry registry;
  for (auto& client : clients(static_cast<std::size_t>(state.range(0))))
    registry.add(std::move(client));
  const auto last = mapper::dhcp6::nextSnapshot({}, registry.addedSince(nullptr, 0), noBytes);
  registry.add({"pc50000", {"00-01"}, {1}});
  for (auto _ : state) {
    const auto next =
        mapper::dhcp6::nextSnapshot(*last, registry.addedSince(last->store, last->stored), noBytes);
    benchmark::DoNotOptimize(next->sorted.front());
  }
}
BENCHMARK(BM_nextSnapshot)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// What one view of the DHCPv6 page that finds no kept page does besides rendering: take the
// snapshot (made once per generation) and derive every row, 1,000 clients with two IAIDs
// each.
void BM_dhcp6Rows(benchmark::State& state) {
  auto settings =
      mapper::settings::readSettings([](const char*) -> const char* { return nullptr; });
  mapper::registry::Registry registry;
  for (auto& client : clients(1000)) registry.add(std::move(client));
  const auto snapshot = mapper::dhcp6::nextSnapshot({}, registry.addedSince(nullptr, 0), noBytes);
  for (auto _ : state) {
    mapper::dhcp6::Dhcp6Rows rows(settings, snapshot->sorted);
    while (const auto* row = rows.next()) benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_dhcp6Rows)->Unit(benchmark::kMicrosecond);

}  // namespace
