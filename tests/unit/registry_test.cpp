#include "registry/registry.hpp"

#include "memory/reclaimer.hpp"
#include "recency_order.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mapper {
namespace {

std::size_t heapInUse() {
  return mallinfo2().uordblks;
}

// The registry counts at least the heap its clients really take, whatever their shape, so the
// budget holds the process's memory too.
TEST(Registry, WeightCoversTheHeapTheClientsTake) {
  const struct {
    const char* name;
    registry::payload client;
  } cases[] = {
      {"empty", {}},
      {"real",
       {"PC1015-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
        {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"},
        {1, 2, 3}}},
      {"short DUIDs", {"PC", std::vector<std::string>(5000, "0"), {7}}},
      {"long DUIDs", {"PC", std::vector<std::string>(300, std::string(17, 'a')), {}}},
      {"big hostname", {std::string(100000, 'x'), {}, {1}}},
      {"many IAIDs", {"PC", {}, std::vector<std::uint32_t>(100000, 4)}},
  };
  for (const auto& c : cases) {
    registry::Registry registry;
    std::size_t weights = 0;
    memory::waitReclaimed();  // the case before's clients
    const std::size_t before = heapInUse();
    for (int i = 0; i < 50; ++i) {
      registry::payload copy = c.client;
      // Decoding leaves spare room in what it grew; the registry must not keep paying for it.
      copy.Hostname.reserve(2 * copy.Hostname.size());
      copy.IAIDs.reserve(2 * copy.IAIDs.size());
      weights += registry.weight(c.client);
      ASSERT_TRUE(registry.add(std::move(copy)));
    }
    EXPECT_GE(weights, heapInUse() - before) << c.name;
  }
}

TEST(Registry, AddedSinceHandsOutOnlyWhatIsNew) {
  registry::Registry registry;
  EXPECT_EQ(registry.generation(), 0u);
  registry.add({"a", {}, {}});
  registry.add({"b", {}, {}});
  const auto first = registry.addedSince(nullptr, 0);
  ASSERT_EQ(first.clients.size(), 2u);
  EXPECT_EQ(first.clients[0]->Hostname, "a");
  EXPECT_EQ(first.generation, registry.generation());

  registry.add({"c", {}, {}});
  const auto second = registry.addedSince(first.store, first.stored);
  EXPECT_EQ(second.store, first.store);
  EXPECT_EQ(second.stored, 3u);
  ASSERT_EQ(second.clients.size(), 1u);
  EXPECT_EQ(second.clients[0]->Hostname, "c");
  EXPECT_GT(second.generation, first.generation);
  // Stored clients never move.
  EXPECT_EQ(registry.addedSince(nullptr, 0).clients[0], first.clients[0]);
}

TEST(Registry, ARegistrationOverTheBudgetChangesNothing) {
  const registry::Registry::Weigher page = [](const registry::payload& client) {
    return 1000 * client.IAIDs.size();
  };
  const registry::payload one{"PC", {}, {1}};
  const registry::payload two{"PC", {}, {1, 2}};
  registry::Registry registry(
      page, registry::Registry(page).weight(one) + registry::Registry(page).weight(two) - 1);
  EXPECT_TRUE(registry.add(one));
  const std::uint64_t generation = registry.generation();
  EXPECT_FALSE(registry.add(two));
  EXPECT_EQ(registry.generation(), generation);
  EXPECT_EQ(registry.addedSince(nullptr, 0).stored, 1u);
  EXPECT_TRUE(registry.add(one));
}

TEST(Registry, ReplaceTakesAWholeNewStoreOnlyWithinTheCeiling) {
  const registry::Registry::Weigher page = [](const registry::payload& client) {
    return 1000 * client.IAIDs.size();
  };
  const registry::payload one{"PC", {}, {1}};
  registry::Registry registry(page, 3 * registry::Registry(page).weight(one));
  registry.add({"old", {}, {}});
  const auto before = registry.addedSince(nullptr, 0);

  EXPECT_FALSE(
      registry.replace(registry::Registry::Store(7, one)));  // the ceiling is twice the capacity
  EXPECT_EQ(registry.generation(), before.generation);
  EXPECT_EQ(registry.addedSince(nullptr, 0).store, before.store);

  ASSERT_TRUE(registry.replace({{"a", {}, {1}}, {"b", {}, {2}}}));
  const auto after = registry.addedSince(before.store, before.stored);
  EXPECT_NE(after.store, before.store);
  EXPECT_GT(after.generation, before.generation);
  ASSERT_EQ(after.clients.size(), 2u);  // a reader of the old store starts over
  EXPECT_EQ(after.clients[0]->Hostname, "a");
  EXPECT_EQ(after.clients[1]->Hostname, "b");
  // The budget counts the new store alone: one more fits, a second does not.
  EXPECT_EQ(registry.room(), registry.capacity() - 2 * registry.weight(one));
  EXPECT_TRUE(registry.add(one));
  EXPECT_FALSE(registry.add(one));

  // Over the capacity, what was read back is all served and nothing more is taken, not even
  // the lightest client, until enough of it is gone.
  ASSERT_TRUE(registry.replace(registry::Registry::Store(6, one)));
  EXPECT_EQ(registry.addedSince(nullptr, 0).stored, 6u);
  EXPECT_EQ(registry.used(), 6 * registry.weight(one));
  EXPECT_EQ(registry.room(), 0u);
  EXPECT_FALSE(registry.add({"", {}, {}}));
  ASSERT_TRUE(registry.replace(registry::Registry::Store(2, one)));
  EXPECT_TRUE(registry.add(one));
}

// A source is the plain address administrators know, and the client it counts against: an
// IPv4 address as it is (mapped or not), an IPv6 address by its /64; a text that is no address
// is no known source.
TEST(Registry, ASourceNamesItsAddressAndItsClient) {
  const struct {
    std::string peer, address, client;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:DB8:1:2::ff", "2001:db8:1:2::ff", "2001:db8:1:2::"},
      {"fe80::1", "fe80::1", "fe80::"},
      {"::1", "::1", "::"},
      {"", "", ""},
      {"unbekannt", "", ""},
      {"192.0.2.7:80", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    const registry::Source source = registry::sourceOf(c.peer);
    EXPECT_EQ(source.address, c.address);
    EXPECT_EQ(source.client ? source.client->to_string() : "", c.client);
  }
}

// One client may hold a 64th of the capacity, and is refused beyond it while others still
// register; a registration of no known source counts against no client. Clients read back
// count against the sources they bring, a plain store against none.
TEST(Registry, OneClientHoldsItsShareOnly) {
  const registry::payload one{"PC", {}, {1}};
  const std::size_t weight = registry::Registry().weight(one);
  registry::Registry registry({}, 3 * weight * kLimits.registry.clientPart);
  ASSERT_EQ(registry.share(), 3 * weight);
  const registry::ClientKey a = registry::sourceOf("192.0.2.7").client,
                            b = registry::sourceOf("2001:db8::1").client;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(registry.add(one, a));
  EXPECT_EQ(registry.room(a), 0u);
  EXPECT_FALSE(registry.add(one, a));
  EXPECT_FALSE(registry.add({"", {}, {}}, a));  // not even the lightest
  EXPECT_EQ(registry.room(b), 3 * weight);
  EXPECT_TRUE(registry.add(one, b));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(registry.add(one));
  EXPECT_EQ(registry.room(b), 2 * weight);
  EXPECT_EQ(registry.room({}), registry.room());
  EXPECT_EQ(registry.addedSince(nullptr, 0).stored, 9u);

  // What was read back is all served, even beyond a client's share, and counts against it.
  registry::Registry::Weighed read;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(registry.weighIn(read, one, b));
  ASSERT_TRUE(registry.weighIn(read, one));
  ASSERT_TRUE(registry.replace(std::move(read)));
  EXPECT_EQ(registry.addedSince(nullptr, 0).stored, 5u);
  EXPECT_EQ(registry.room(b), 0u);
  EXPECT_FALSE(registry.add(one, b));
  EXPECT_TRUE(registry.add(one, a));
  ASSERT_TRUE(registry.replace(registry::Registry::Store(4, one)));
  EXPECT_TRUE(registry.add(one, b));
}

// Arrival ranks clients until one is refreshed; a refresh makes its client the most recent and
// names a new generation only when that changes the order, and what comes after is more recent
// still. A whole new store brings the recency it was read with.
TEST(Registry, ARefreshMakesItsClientTheMostRecent) {
  registry::Registry registry;
  for (const char* name : {"a", "b", "c"}) registry.add({name, {}, {}});
  EXPECT_EQ(testing::byRecency(registry), "a b c ");
  const auto old = registry.addedSince(nullptr, 0, /*ranked=*/true);
  // Arrival needs no table.
  EXPECT_EQ(old.recency, nullptr);

  const struct {
    std::size_t refreshed;
    std::string order;
    bool changed;
  } steps[] = {
      {2, "a b c ", false},  // the latest already
      {0, "b c a ", true},  {0, "b c a ", false},
      {1, "c a b ", true},  {9, "c a b ", false},  // no such client
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.refreshed);
    const std::uint64_t before = registry.generation();
    registry.refresh(step.refreshed);
    EXPECT_EQ(testing::byRecency(registry), step.order);
    EXPECT_EQ(registry.generation() > before, step.changed);
  }
  registry.add({"d", {}, {}});
  EXPECT_EQ(testing::byRecency(registry), "c a b d ");

  registry::Registry::Weighed read;
  for (const char* name : {"x", "y", "z"}) ASSERT_TRUE(registry.weighIn(read, {name, {}, {}}));
  read.recency = {5, 3, 9};
  ASSERT_TRUE(registry.replace(std::move(read)));
  EXPECT_EQ(testing::byRecency(registry), "y x z ");
  registry.refresh(1);
  EXPECT_EQ(testing::byRecency(registry), "x z y ");
  // Following the store alone takes no copy of the ranks.
  EXPECT_EQ(registry.addedSince(nullptr, 0).recency, nullptr);
  // A state taken earlier keeps the ranks it was taken with, and a plain store brings none.
  EXPECT_EQ(old.recency, nullptr);
  ASSERT_TRUE(registry.replace(registry::Registry::Store{{"p", {}, {}}, {"q", {}, {}}}));
  EXPECT_EQ(testing::byRecency(registry), "p q ");

  // Recency that does not match the clients is refused like an over-weight store.
  registry::Registry::Weighed mismatched;
  ASSERT_TRUE(registry.weighIn(mismatched, {"m", {}, {}}));
  mismatched.recency = {1, 2};
  EXPECT_FALSE(registry.replace(std::move(mismatched)));
  EXPECT_EQ(testing::byRecency(registry), "p q ");
}

// Built by appending: g++ 12 warns falsely about "w" + std::to_string(w) + ...
std::string writerName(int writer, int i) {
  std::string name(1, 'w');
  name.append(std::to_string(writer)).append(1, '-').append(std::to_string(i));
  return name;
}

// Readers take the new clients while writers append and clients are refreshed, and read them
// without the lock.
TEST(Registry, ReadersSeeWholeClientsInOrderWhileOthersRegister) {
  registry::Registry registry;
  constexpr int kWriters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> writing = kWriters;
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        registry.add({writerName(w, i), {"d"}, {static_cast<std::uint32_t>(i)}});
      --writing;
    });
  }
  std::jthread refresher([&] {
    for (std::size_t i = 0; writing > 0; i += 7) registry.refresh(i % (kWriters * kEach));
  });
  std::vector<int> next(kWriters, 0);
  registry::Registry::Added seen;
  while (writing > 0 || seen.stored < std::size_t{kWriters * kEach}) {
    auto added = registry.addedSince(seen.store, seen.stored, /*ranked=*/true);
    for (const registry::payload* client : added.clients) {
      const int w = client->Hostname[1] - '0';
      ASSERT_EQ(client->Hostname, writerName(w, next[w]));
      ASSERT_EQ(client->IAIDs, std::vector<std::uint32_t>{static_cast<std::uint32_t>(next[w])});
      ++next[w];
    }
    // The ranks come with the state they rank, one for each of its clients.
    if (added.recency) {
      ASSERT_EQ(added.recency->size(), added.stored);
    }
    seen = std::move(added);
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kEach));
}

}  // namespace
}  // namespace mapper
