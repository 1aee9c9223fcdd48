#include "dhcp6/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace mapper::dhcp6 {
namespace {

// Counts of rows, of IAIDs twice and of DUIDs, so each sum shows apart.
OutputBytes rowCount(const registry::payload& client) {
  return {client.IAIDs.size(), 2 * client.IAIDs.size(), client.DUIDs.size()};
}

std::vector<std::string> order(const Dhcp6Snapshot& snapshot) {
  std::vector<std::string> names;
  for (const SortedClient* entry : snapshot.sorted) names.push_back(entry->client->Hostname);
  return names;
}

// Registers the names one by one and takes a snapshot after every `batch` of them, as views
// arriving between registrations would.
std::shared_ptr<const Dhcp6Snapshot> viewedInBatches(registry::Registry& registry,
                                                     const std::vector<std::string>& names,
                                                     std::size_t batch) {
  auto snapshot = std::make_shared<const Dhcp6Snapshot>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    registry.add({names[i], {}, {1}});
    if ((i + 1) % batch == 0 || i + 1 == names.size())
      snapshot =
          nextSnapshot(*snapshot, registry.addedSince(snapshot->store, snapshot->stored), rowCount);
  }
  return snapshot;
}

TEST(Dhcp6Snapshot, SimpleLowerCaseThenUnsignedBytesHoweverViewsInterleave) {
  const struct {
    std::vector<std::string> registered, sorted;
  } cases[] = {
      {{"pc2020", "PC1015", "Pc1516"}, {"PC1015", "Pc1516", "pc2020"}},
      {{"b", "ab", "", "a"}, {"", "a", "ab", "b"}},
      // Non-ASCII letters follow "z" because their UTF-8 bytes are above 0x7f.
      {{"Ärger", "Zoo", "äpfel", "zebra"}, {"zebra", "Zoo", "äpfel", "Ärger"}},
      // Σ lowers to σ whatever its place; İ lowers to plain i by the one-to-one mapping.
      {{"σβ", "ΣΑΣ"}, {"ΣΑΣ", "σβ"}},
      {{"ib", "İa"}, {"İa", "ib"}},
      // Names that lower to the same key keep the order they were registered in.
      {{"pc1", "b", "PC1", "Pc1"}, {"b", "pc1", "PC1", "Pc1"}},
      {{"PC10", "pc1", "Pc100", "pC1", "PC1"}, {"pc1", "pC1", "PC1", "PC10", "Pc100"}},
      {{"z", "y", "x", "w", "v"}, {"v", "w", "x", "y", "z"}},
  };
  for (const auto& c : cases) {
    for (std::size_t batch = 1; batch <= c.registered.size(); ++batch) {
      registry::Registry registry;
      EXPECT_EQ(order(*viewedInBatches(registry, c.registered, batch)), c.sorted)
          << "batches of " << batch;
    }
  }
}

// Merging what is new into the last order gives the very order of sorting everything at once,
// equal keys included.
TEST(Dhcp6Snapshot, MergedOrderEqualsOneFullSort) {
  const char* kParts[] = {"pc", "PC", "Pc", "ä", "Ä", "1", "10", "σ", "Σ", "", "-", "z"};
  std::mt19937 random(11);
  std::vector<std::string> names;
  for (int i = 0; i < 2000; ++i) {
    std::string name;
    for (int k = 0; k < 3; ++k) name += kParts[random() % std::size(kParts)];
    names.push_back(name);
  }
  registry::Registry whole;
  const auto sortedAtOnce = viewedInBatches(whole, names, names.size());
  for (std::size_t batch : {1, 7, 300}) {
    registry::Registry registry;
    EXPECT_EQ(order(*viewedInBatches(registry, names, batch)), order(*sortedAtOnce)) << batch;
  }
}

TEST(Dhcp6Snapshot, ASnapshotStaysAsItWasWhileLaterOnesAreMade) {
  registry::Registry registry;
  registry.add({"b", {"d"}, {1, 2}});
  registry.add({"c", {}, {}});
  const auto first = nextSnapshot(Dhcp6Snapshot{}, registry.addedSince(nullptr, 0), rowCount);
  registry.add({"a", {}, {3}});
  const auto second =
      nextSnapshot(*first, registry.addedSince(first->store, first->stored), rowCount);

  // A client without IAIDs has no row, so it has no place in the order either.
  EXPECT_EQ(order(*first), (std::vector<std::string>{"b"}));
  EXPECT_EQ(first->stored, 2u);
  EXPECT_EQ(first->bytes.page, 2u);
  EXPECT_EQ(first->bytes.script, 4u);
  EXPECT_EQ(first->bytes.csv, 1u);
  EXPECT_EQ(order(*second), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(second->stored, 3u);
  EXPECT_EQ(second->bytes.page, 3u);
  EXPECT_EQ(second->bytes.script, 6u);
  EXPECT_EQ(second->bytes.csv, 1u);
  EXPECT_EQ(second->generation, registry.generation());
  EXPECT_NE(first->generation, second->generation);
  // The clients are the registry's own, shared and never copied.
  EXPECT_EQ(first->sorted[0]->client, second->sorted[1]->client);
  EXPECT_EQ(second->store, first->store);
}

}  // namespace
}  // namespace mapper::dhcp6
