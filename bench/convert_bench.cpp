// Address parsing, embedding and range enumeration: the per-row work of every page.

#include "convert/ipv4.hpp"
#include "convert/range.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr const char* kPrefix = "fd12:3456:789A:BCDE::";

void BM_parseIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mapper::parseIPv4("172.16.100.200"));
}
BENCHMARK(BM_parseIPv4);

void BM_embedIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mapper::embedIPv4(kPrefix, "172.16.100.200"));
}
BENCHMARK(BM_embedIPv4);

// One iteration is one row, so the figure is nanoseconds per row; the range restarts when
// it runs out, which happens once per 16 million rows.
void BM_convertRangeRow(benchmark::State& state) {
  auto range = mapper::convertRange(kPrefix, "0.0.0.0", "0.255.255.255", 16777216);
  if (!range) {
    state.SkipWithError(range.error().message.c_str());
    return;
  }
  mapper::addrPair row;
  for (auto _ : state) {
    if (!range->next(row)) {
      range = mapper::convertRange(kPrefix, "0.0.0.0", "0.255.255.255", 16777216);
      range->next(row);
    }
    benchmark::DoNotOptimize(row.IPv6.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_convertRangeRow);

}  // namespace
