// Registration decoding and the DHCPv6 page's sort, the two costs that grow with clients.

#include "registry/decode.hpp"
#include "registry/registry.hpp"
#include "settings/settings.hpp"
#include "web/dhcp6_rows.hpp"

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
  for (auto _ : state) benchmark::DoNotOptimize(mapper::decodePayload(body));
}
BENCHMARK(BM_decodePayload);

// Hostnames in mixed case and shuffled order, as registrations arrive.
std::vector<mapper::payload> clients(std::size_t count) {
  static constexpr const char* kCases[] = {"PC", "pc", "Pc", "pC"};
  std::vector<mapper::payload> list;
  list.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    mapper::payload client;
    client.Hostname = kCases[i % 4] + std::to_string(10000 + i);
    client.DUIDs = {"00-01-00-01-2A-3B-4C-5D-00-15-5D-00-00-01"};
    client.IAIDs = {static_cast<std::uint32_t>(2 * i + 1), static_cast<std::uint32_t>(2 * i + 2)};
    list.push_back(std::move(client));
  }
  std::shuffle(list.begin(), list.end(), std::mt19937(7));
  return list;
}

// Each iteration sorts a freshly shuffled copy; making the copy is not timed.
void BM_sortByHostname(benchmark::State& state) {
  const auto shuffled = clients(static_cast<std::size_t>(state.range(0)));
  mapper::Registry::Clients list;
  for (auto _ : state) {
    state.PauseTiming();
    list.assign(shuffled.begin(), shuffled.end());
    state.ResumeTiming();
    mapper::web::sortByHostname(list);
    benchmark::DoNotOptimize(list.front());
  }
}
BENCHMARK(BM_sortByHostname)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// What one view of the DHCPv6 page that finds no kept page does besides rendering: take the
// sorted registry (the sort is skipped while it is unchanged) and derive every row, 1,000
// clients with two IAIDs each.
void BM_getDhcp(benchmark::State& state) {
  auto settings = mapper::readSettings([](const char*) -> const char* { return nullptr; });
  mapper::Registry registry;
  for (auto& client : clients(1000)) registry.add(std::move(client));
  for (auto _ : state) {
    const auto sorted = mapper::web::getDhcp(registry);
    mapper::web::Dhcp6Rows rows(settings, sorted.clients);
    while (const auto* row = rows.next()) benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_getDhcp)->Unit(benchmark::kMicrosecond);

}  // namespace
