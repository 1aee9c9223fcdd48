// Address parsing, embedding and range enumeration: the per-row work of every page.

#include "convert/ipv4.hpp"
#include "convert/range.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr const char* kPrefix = "fd12:3456:789A:BCDE::";

void BM_parseIPv4(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mapper::convert::parseIPv4("172.16.100.200"));
}
BENCHMARK(BM_parseIPv4);

void BM_embedIPv4(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(mapper::convert::embedIPv4(kPrefix, "172.16.100.200"));
}
BENCHMARK(BM_embedIPv4);

// One iteration is one block of 256 addresses, counted per address, so the figure is what the
// range's own walk adds to each row; the range restarts when it runs out, once per 65,536
// blocks.
void BM_convertRangeBlock(benchmark::State& state) {
  auto range = mapper::convert::convertRange("0.0.0.0", "0.255.255.255", 16777216);
  if (!range) {
    state.SkipWithError(range.error().message.c_str());
    return;
  }
  mapper::convert::addrBlock block;
  for (auto _ : state) {
    if (!range->next(block)) {
      range = mapper::convert::convertRange("0.0.0.0", "0.255.255.255", 16777216);
      range->next(block);
    }
    benchmark::DoNotOptimize(block.GroupsHead.data());
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_convertRangeBlock);

}  // namespace
