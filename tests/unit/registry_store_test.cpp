#include "registry/durable_store.hpp"

#include "recency_order.hpp"
#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mapper {
namespace {

using Outcome = registry::DurableStore::Outcome;
using testing::storedRegistrations;
using testing::TempFolder;

std::vector<registry::payload> inRegistry(const registry::Registry& clients) {
  std::vector<registry::payload> all;
  for (const registry::payload* client : clients.addedSince(nullptr, 0).clients)
    all.push_back(*client);
  return all;
}

// The wall clock moved on by `offset`, as the store is given it.
struct ShiftedClock {
  std::atomic<std::chrono::system_clock::rep> offset = 0;
  void advance(std::chrono::system_clock::duration by) { offset += by.count(); }
  registry::Expiry expiry(int days = 0,
                          std::chrono::steady_clock::duration every = kLimits.registry.sweepEvery) {
    return {.days = days,
            .now =
                [this] {
                  return std::chrono::system_clock::now() +
                         std::chrono::system_clock::duration(offset.load());
                },
            .every = every};
  }
};

struct Fixture {
  explicit Fixture(std::size_t capacity = kLimits.registry.capacity, registry::Expiry expiry = {},
                   bool openNow = true)
      : clients({}, capacity) {
    if (openNow) open(std::move(expiry));
  }
  void open(registry::Expiry expiry = {}) {
    store.reset();
    auto opened = registry::DurableStore::open(path, clients, std::move(expiry));
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) store = std::move(*opened);
  }
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  registry::Registry clients;
  // The serving thread's context outlives the store, whose thread may still be returning from
  // posting an answer to it when the last awaiting client has already resumed.
  boost::asio::io_context serving{1};
  std::unique_ptr<registry::DurableStore> store;
};

// `registrations` clients, each keeping one after another, all on one serving thread; the
// outcomes in the order each client sent them.
std::vector<std::vector<Outcome>> keepConcurrently(Fixture& f, int clients, int registrations) {
  std::vector<std::vector<Outcome>> outcomes(clients);
  for (int c = 0; c < clients; ++c) {
    boost::asio::co_spawn(
        f.serving,
        [&, c]() -> boost::asio::awaitable<void> {
          for (int r = 0; r < registrations; ++r) {
            registry::payload client{"PC" + std::to_string(c), {std::to_string(r)}, {1}};
            outcomes[c].push_back(co_await f.store->keep(std::move(client), ""));
          }
        },
        boost::asio::detached);
  }
  f.serving.restart();
  f.serving.run();
  return outcomes;
}

TEST(DurableStore, CommitsBeforeAddingAndSharesCommitsBetweenConcurrentClients) {
  Fixture f;
  ASSERT_TRUE(f.store);
  constexpr int kClients = 64, kEach = 8;
  ::testing::internal::CaptureStderr();
  const auto outcomes = keepConcurrently(f, kClients, kEach);
  ::testing::internal::GetCapturedStderr();
  for (const auto& client : outcomes)
    EXPECT_EQ(client, std::vector<Outcome>(kEach, Outcome::stored));

  // Memory holds exactly what the file holds, in the same order, each client's in its order.
  const auto stored = inRegistry(f.clients);
  EXPECT_EQ(stored, storedRegistrations(f.path));
  ASSERT_EQ(stored.size(), std::size_t{kClients * kEach});
  std::vector<int> next(kClients, 0);
  for (const auto& client : stored)
    EXPECT_EQ(client.DUIDs[0], std::to_string(next[std::stoi(client.Hostname.substr(2))]++));

  // 64 clients waiting at once give the commits company.
  EXPECT_LE(f.store->commits() * 4, stored.size());
}

TEST(DurableStore, OverTheBudgetNothingIsWritten) {
  const registry::payload client{"PC1015", {"00-01"}, {1}};
  Fixture f(registry::Registry().weight(client) * 3 / 2);
  ASSERT_TRUE(f.store);
  const auto outcomes = keepConcurrently(f, 1, 3);
  EXPECT_EQ(outcomes[0], (std::vector<Outcome>{Outcome::stored, Outcome::full, Outcome::full}));
  EXPECT_EQ(inRegistry(f.clients).size(), 1u);
  EXPECT_EQ(storedRegistrations(f.path).size(), 1u);
}

// Standard error sent to a file while it lives, readable at any time, for lines that another
// thread writes at a moment of its own.
class StderrFile {
 public:
  explicit StderrFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() { ::dup2(saved_, 2), ::close(saved_); }
  std::string text() const { return testing::readBytes(path_); }

 private:
  std::string path_;
  int saved_ = ::dup(2);
};

// Outcomes of registering these clients one after another.
std::vector<Outcome> keepEach(Fixture& f, const std::vector<registry::payload>& clients) {
  std::vector<Outcome> outcomes;
  boost::asio::co_spawn(
      f.serving,
      [&]() -> boost::asio::awaitable<void> {
        for (const auto& client : clients) outcomes.push_back(co_await f.store->keep(client, ""));
      },
      boost::asio::detached);
  f.serving.restart();
  f.serving.run();
  return outcomes;
}

// Waits until the registry changes after a hangup, or gives up after a while.
void hangUp(Fixture& f) {
  const std::uint64_t before = f.clients.generation();
  f.store->reread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (f.clients.generation() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(DurableStore, AClientThatComesBackRefreshesItsRowInsteadOfAddingOne) {
  const registry::payload stored{"PC1015", {"00-01", "00-02"}, {7, 8}, {0xAC100A0F, 0xAC100A10}};
  const struct {
    const char* what;
    registry::payload again;
    bool added;
  } cases[] = {
      {"exactly the same", stored, false},
      {"another DUID", {"PC1015", {"00-01", "00-03"}, {7, 8}, stored.IPv4s}, true},
      {"DUIDs in another order", {"PC1015", {"00-02", "00-01"}, {7, 8}, stored.IPv4s}, true},
      {"another IAID", {"PC1015", {"00-01", "00-02"}, {7, 9}, stored.IPv4s}, true},
      {"one IAID fewer", {"PC1015", {"00-01", "00-02"}, {7}, {0xAC100A0F}}, true},
      {"the hostname in other letter case",
       {"pc1015", {"00-01", "00-02"}, {7, 8}, stored.IPv4s},
       true},
      {"an adapter with another address", {"PC1015", stored.DUIDs, {7, 8}, {0xAC100A0F, 1}}, true},
      {"the addresses in another order",
       {"PC1015", stored.DUIDs, {7, 8}, {0xAC100A10, 0xAC100A0F}},
       true},
      {"no addresses", {"PC1015", stored.DUIDs, {7, 8}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShiftedClock clock;
    Fixture f(kLimits.registry.capacity, clock.expiry());
    ASSERT_TRUE(f.store);
    ASSERT_EQ(keepEach(f, {stored}), std::vector<Outcome>{Outcome::stored});
    testing::executeOnFile(f.path,
                           "UPDATE registrations SET last_seen = '2020-01-01T00:00:00.000Z'");
    // An hour on, a refresh has something to write.
    clock.advance(kLimits.registry.seenEvery);
    // Twice in one batch and once more after it: still one row for an exact repeat.
    ASSERT_EQ(keepConcurrently(f, 2, 1), (std::vector<std::vector<Outcome>>(2, {Outcome::stored})))
        << "warm-up";
    const std::size_t before = inRegistry(f.clients).size();
    const std::string rows = testing::queryFile(f.path, "SELECT count(*) FROM registrations");
    EXPECT_EQ(
        keepEach(f, {c.again, c.again}),
        (std::vector<Outcome>{c.added ? Outcome::stored : Outcome::refreshed, Outcome::refreshed}));
    const std::size_t added = c.added ? 1 : 0;
    EXPECT_EQ(inRegistry(f.clients).size(), before + added);
    EXPECT_EQ(testing::queryFile(f.path, "SELECT count(*) FROM registrations"),
              std::to_string(std::stoul(rows) + added));
    EXPECT_EQ(testing::queryFile(f.path, std::string("SELECT ") + testing::kLastSeen +
                                             " > '2021' FROM registrations WHERE id = 1"),
              c.added ? "0" : "1");
    EXPECT_EQ(inRegistry(f.clients), storedRegistrations(f.path));
  }
}

// A row's last_seen is written again only once it is an hour old: a client that comes back
// sooner is answered at once, without a commit (even while another process holds the file) and
// without a change anyone could see, as long as the path still names the file that holds it.
TEST(DurableStore, ARefreshWithinTheHourWritesNothingAndWaitsForNothing) {
  const std::vector<registry::payload> clients = {{"PC1", {"a"}, {1}}, {"PC2", {"b"}, {2}}};
  ShiftedClock clock;
  Fixture f(kLimits.registry.capacity, clock.expiry());
  ASSERT_TRUE(f.store);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(keepEach(f, clients), std::vector<Outcome>(2, Outcome::stored));
  const auto lastSeen = [&] {
    return testing::queryFile(
        f.path, std::string("SELECT group_concat(") + testing::kLastSeen + ") FROM registrations");
  };
  const std::string seen = lastSeen();
  const std::uint64_t generation = f.clients.generation();
  const std::uint64_t commits = f.store->commits();

  clock.advance(kLimits.registry.seenEvery - std::chrono::seconds(2));
  auto administrator =
      registry::sqlite::Database::open(f.path, registry::sqlite::Database::Access::readWrite);
  ASSERT_TRUE(administrator && administrator->execute("BEGIN IMMEDIATE"));
  EXPECT_EQ(keepEach(f, {clients[0], clients[0]}), std::vector<Outcome>(2, Outcome::refreshed));
  ASSERT_TRUE(administrator->execute("ROLLBACK"));
  EXPECT_EQ(lastSeen(), seen);
  EXPECT_EQ(f.clients.generation(), generation);
  EXPECT_EQ(f.store->commits(), commits);
  EXPECT_EQ(testing::byRecency(f.clients), "PC1 PC2 ");

  // Past the hour it is written, once, and the client is the most recent again.
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(keepEach(f, {clients[0], clients[0]}), std::vector<Outcome>(2, Outcome::refreshed));
  EXPECT_EQ(f.store->commits(), commits + 1);
  EXPECT_NE(lastSeen(), seen);
  EXPECT_EQ(testing::byRecency(f.clients), "PC2 PC1 ");

  // A clock set back writes too, so the file never keeps a time still to come.
  clock.advance(-std::chrono::days(1));
  EXPECT_EQ(keepEach(f, {clients[0]}), std::vector<Outcome>{Outcome::refreshed});
  EXPECT_EQ(f.store->commits(), commits + 2);

  // Within the hour but with the file moved away, the registration goes to the file now at the
  // path, where it is new.
  std::filesystem::rename(f.path, f.folder.file("moved.db"));
  EXPECT_EQ(keepEach(f, {clients[1]}), std::vector<Outcome>{Outcome::stored});
  f.store.reset();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(storedRegistrations(f.path), std::vector<registry::payload>{clients[1]});
}

// Recency follows last_seen: read from the file at start (ties by id) and at a hangup, and a
// refresh makes its client the most recent at once, so whatever is derived from it starts over.
TEST(DurableStore, TheLatestRegistrationIsTheMostRecent) {
  const std::vector<registry::payload> clients = {
      {"PC1", {"a"}, {1}}, {"PC2", {"b"}, {2}}, {"PC3", {"c"}, {3}}, {"PC4", {"d"}, {4}}};
  Fixture f(kLimits.registry.capacity, {}, false);
  testing::writeRows(f.path, clients);
  testing::executeOnFile(f.path,
                         "UPDATE registrations SET last_seen = CASE id "
                         "WHEN 1 THEN '2024-03-01T00:00:00.000Z' "
                         "WHEN 2 THEN '2024-01-01T00:00:00.000Z' "
                         "WHEN 3 THEN '2024-03-01T00:00:00.000Z' "
                         "ELSE '2024-02-01T00:00:00.000Z' END");
  ::testing::internal::CaptureStderr();
  f.open();
  ASSERT_TRUE(f.store);
  EXPECT_EQ(testing::byRecency(f.clients), "PC2 PC4 PC1 PC3 ");

  std::uint64_t before = f.clients.generation();
  EXPECT_EQ(keepEach(f, {clients[1]}), std::vector<Outcome>{Outcome::refreshed});
  EXPECT_EQ(testing::byRecency(f.clients), "PC4 PC1 PC3 PC2 ");
  EXPECT_GT(f.clients.generation(), before);
  // Refreshed again while the most recent, it changes nothing a page shows.
  before = f.clients.generation();
  EXPECT_EQ(keepEach(f, {clients[1]}), std::vector<Outcome>{Outcome::refreshed});
  EXPECT_EQ(f.clients.generation(), before);

  // In one commit too, each in the order it came: a new client, then one that came back.
  const std::vector<registry::payload> later = {{"PC5", {"e"}, {5}}, clients[0]};
  for (int c = 0; c < 2; ++c) {
    boost::asio::co_spawn(
        f.serving,
        [&, c]() -> boost::asio::awaitable<void> { co_await f.store->keep(later[c], ""); },
        boost::asio::detached);
  }
  f.serving.restart();
  f.serving.run();
  EXPECT_EQ(testing::byRecency(f.clients), "PC4 PC3 PC2 PC5 PC1 ");

  // Read again, the order is the file's: by last_seen, which registrations within one
  // millisecond share, then by id.
  hangUp(f);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::byRecency(f.clients),
            testing::queryFile(f.path,
                               "SELECT group_concat(hostname, ' ') || ' ' FROM "
                               "(SELECT hostname FROM registrations ORDER BY " +
                                   std::string(testing::kLastSeen) + ", id)"));
  EXPECT_TRUE(testing::byRecency(f.clients).starts_with("PC4 PC3 "));
}

// A commit that would take the registry over its budget is refused for new clients only.
TEST(DurableStore, AFullRegistryStillRefreshesTheClientsItHolds) {
  const registry::payload client{"PC1015", {"00-01"}, {1}};
  Fixture f(registry::Registry().weight(client) * 3 / 2);
  ASSERT_TRUE(f.store);
  EXPECT_EQ(keepEach(f, {client, {"PC2020", {}, {}}, client}),
            (std::vector<Outcome>{Outcome::stored, Outcome::full, Outcome::refreshed}));
  EXPECT_EQ(testing::queryFile(f.path, "SELECT count(*) FROM registrations"), "1");
}

// Outcomes of these registrations, each from its peer, sent all at once so that they share
// commits.
std::vector<Outcome> keepTogether(
    Fixture& f, const std::vector<std::pair<registry::payload, std::string>>& sent) {
  std::vector<Outcome> outcomes(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i)
    boost::asio::co_spawn(
        f.serving,
        [&, i]() -> boost::asio::awaitable<void> {
          outcomes[i] = co_await f.store->keep(sent[i].first, sent[i].second);
        },
        boost::asio::detached);
  f.serving.restart();
  f.serving.run();
  return outcomes;
}

// With the file, one client may hold its share of the budget too, within one commit and across
// commits, while others register; what it holds still refreshes. Each row names its peer, which
// a refresh from elsewhere leaves as it was, and after a restart the rows count against their
// sources again: a row of no known source against none.
TEST(DurableStore, OneClientHoldsItsShareOnlyAndRowsCountAgainstTheirSource) {
  const auto pc = [](int i) { return registry::payload{"PC" + std::to_string(i), {}, {1}}; };
  Fixture f(3 * kLimits.registry.clientPart * registry::Registry().weight(pc(0)), {}, false);
  testing::writeRows(f.path, {pc(90), pc(91), pc(92), pc(93)});  // rows of no known source
  f.open();
  ASSERT_TRUE(f.store);
  const std::string a = "192.0.2.7", b = "2001:db8:1:2::10", sameB = "2001:db8:1:2:ffff::1";
  EXPECT_EQ(keepTogether(f, {{pc(1), a}, {pc(2), b}, {pc(3), a}, {pc(4), a}, {pc(5), a}}),
            (std::vector<Outcome>{Outcome::stored, Outcome::stored, Outcome::stored,
                                  Outcome::stored, Outcome::full}));
  EXPECT_EQ(keepTogether(f, {{pc(6), "::ffff:" + a}, {pc(7), sameB}, {pc(1), b}}),
            (std::vector<Outcome>{Outcome::full, Outcome::stored, Outcome::refreshed}));
  EXPECT_EQ(testing::queryFile(f.path,
                               "SELECT group_concat(quote(source), ' ') FROM "
                               "(SELECT source FROM registrations ORDER BY id)"),
            "'' '' '' '' '192.0.2.7' '2001:db8:1:2::10' '192.0.2.7' '192.0.2.7' "
            "'2001:db8:1:2:ffff::1'");

  ::testing::internal::CaptureStderr();
  f.open();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.store);
  EXPECT_EQ(keepTogether(f, {{pc(8), a}, {pc(9), sameB}, {pc(10), "2001:db8:1:3::1"}}),
            (std::vector<Outcome>{Outcome::full, Outcome::stored, Outcome::stored}));
  EXPECT_EQ(keepTogether(f, {{pc(11), b}}), std::vector<Outcome>{Outcome::full});
}

// Stored registrations over the budget (the settings weigh rows more now, say) are all served,
// and nothing new is taken until there is room again.
TEST(DurableStore, AStartOverTheBudgetServesEverythingAndTakesNothingNew) {
  const std::vector<registry::payload> clients = {
      {"PC0101", {"a"}, {1}}, {"PC0202", {"b"}, {2}}, {"PC0303", {"c"}, {3}}};
  std::size_t all = 0;
  for (const auto& client : clients) all += registry::Registry().weight(client);
  Fixture f(all - 1, {}, false);
  testing::writeRows(f.path, clients);
  ::testing::internal::CaptureStderr();
  f.open();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(f.store);
  EXPECT_EQ(inRegistry(f.clients), clients);
  EXPECT_NE(log.find("geladen: 3 Clients, 0 Zeilen übersprungen"), std::string::npos) << log;
  EXPECT_NE(log.find("mehr als das Budget"), std::string::npos) << log;
  EXPECT_EQ(keepEach(f, {{"PC0404", {}, {}}, clients[1]}),
            (std::vector<Outcome>{Outcome::full, Outcome::refreshed}));

  testing::executeOnFile(f.path, "DELETE FROM registrations WHERE id = 1");
  ::testing::internal::CaptureStderr();
  hangUp(f);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(keepEach(f, {{"PC0404", {}, {}}}), std::vector<Outcome>{Outcome::stored});
}

// A registration waits for another process's lock 3 s in all, however many commits before it
// waited too: one that arrives while an earlier commit waits is not made to wait again.
TEST(DurableStore, AnotherProcessHoldingTheFileDelaysThreeSecondsInAllThenFails) {
  using Clock = std::chrono::steady_clock;
  Fixture f;
  ASSERT_TRUE(f.store);
  auto administrator =
      registry::sqlite::Database::open(f.path, registry::sqlite::Database::Access::readWrite);
  ASSERT_TRUE(administrator && administrator->execute("BEGIN IMMEDIATE"));
  ::testing::internal::CaptureStderr();
  std::vector<Outcome> outcomes(2);
  std::vector<Clock::duration> waited(2);
  for (int c = 0; c < 2; ++c) {
    boost::asio::co_spawn(
        f.serving,
        [&, c]() -> boost::asio::awaitable<void> {
          if (c == 1) {
            boost::asio::steady_timer later(f.serving, std::chrono::milliseconds(1500));
            co_await later.async_wait(boost::asio::use_awaitable);
          }
          const auto start = Clock::now();
          // Named: g++ 12 frees a braced temporary awaited in a coroutine twice.
          registry::payload client{"PC" + std::to_string(c), {}, {}};
          outcomes[c] = co_await f.store->keep(std::move(client), "");
          waited[c] = Clock::now() - start;
        },
        boost::asio::detached);
  }
  f.serving.run();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcomes, std::vector<Outcome>(2, Outcome::failed));
  for (const auto& wait : waited) {
    EXPECT_GE(wait, std::chrono::milliseconds(2900));
    EXPECT_LT(wait, std::chrono::milliseconds(4000));
  }
  EXPECT_NE(log.find("REGISTRY_DB " + f.path + ": database is locked"), std::string::npos) << log;
  EXPECT_TRUE(inRegistry(f.clients).empty());

  // A lock given up within the time costs nothing.
  std::jthread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_TRUE(administrator->execute("ROLLBACK"));
  });
  ASSERT_TRUE(administrator->execute("ROLLBACK; BEGIN IMMEDIATE"));
  EXPECT_EQ(keepConcurrently(f, 2, 1), std::vector<std::vector<Outcome>>(2, {Outcome::stored}));
  EXPECT_EQ(inRegistry(f.clients).size(), 2u);
}

// Rows not seen for the days set go at start and with each pass after, from the file and from
// memory; the clock is the one the store is given.
TEST(DurableStore, RemovesClientsNotSeenForTheDaysSet) {
  const std::vector<registry::payload> clients = {
      {"PC0101", {"a"}, {1}}, {"PC0202", {"b"}, {2}}, {"PC0303", {"c"}, {3}}};
  ShiftedClock clock;
  const registry::Expiry expiry = clock.expiry(30, std::chrono::milliseconds(50));
  Fixture f(kLimits.registry.capacity, expiry, false);
  testing::writeRows(f.path, clients);
  testing::executeOnFile(
      f.path,
      "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-31 days') "
      "WHERE id = 1");
  testing::executeOnFile(
      f.path,
      "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days') "
      "WHERE id = 2");
  ::testing::internal::CaptureStderr();
  f.open(expiry);
  ASSERT_TRUE(f.store);
  EXPECT_EQ(inRegistry(f.clients), (std::vector<registry::payload>{clients[1], clients[2]}));
  EXPECT_EQ(testing::queryFile(f.path, "SELECT group_concat(id) FROM registrations"), "2,3");

  // Two days on, the second is gone too; the third came back meanwhile.
  EXPECT_EQ(keepEach(f, {clients[2]}), std::vector<Outcome>{Outcome::refreshed});
  clock.advance(std::chrono::days(2));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inRegistry(f.clients).size() != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.store.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(inRegistry(f.clients), std::vector<registry::payload>{clients[2]});
  EXPECT_EQ(testing::queryFile(f.path, "SELECT group_concat(id) FROM registrations"), "3");
  EXPECT_NE(log.find("REGISTRY_DB " + f.path +
                     ": 1 Clients entfernt, seit mehr als 30 Tagen nicht gesehen"),
            std::string::npos)
      << log;
}

// A refresh past the hour is a sighting of its row, folded into its last_seen at the next
// start; a row deleted by hand meanwhile stays deleted. An expiry pass takes the sightings as
// the rows' last_seen.
TEST(DurableStore, SightingsAreFoldedAtStartAndCountForTheExpiry) {
  const std::vector<registry::payload> clients = {
      {"PC1", {"a"}, {1}}, {"PC2", {"b"}, {2}}, {"PC3", {"c"}, {3}}};
  ShiftedClock clock;
  Fixture f(kLimits.registry.capacity, {}, false);
  testing::writeRows(f.path, clients);
  testing::executeOnFile(
      f.path,
      "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days')");
  StderrFile err(f.folder.file("stderr"));
  clock.advance(-std::chrono::hours(3));
  f.open(clock.expiry());
  ASSERT_TRUE(f.store);
  EXPECT_EQ(keepEach(f, clients), std::vector<Outcome>(3, Outcome::refreshed));
  testing::executeOnFile(f.path, "DELETE FROM registrations WHERE id = 2");
  const std::string recent =
      "SELECT group_concat(id) FROM registrations WHERE last_seen > "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 days')";
  // A few sightings wait for many more, which would share the pages a fold writes; that of
  // the row deleted by hand among them.
  EXPECT_EQ(testing::queryFile(f.path, "SELECT count(*) FROM sightings"), "3");
  f.store.reset();
  f.open(clock.expiry());
  ASSERT_TRUE(f.store);
  EXPECT_EQ(testing::queryFile(f.path, "SELECT count(*) FROM sightings"), "0");
  EXPECT_EQ(testing::queryFile(f.path, recent), "1,3");
  EXPECT_EQ(testing::queryFile(f.path, "SELECT group_concat(id) FROM registrations"), "1,3");

  // With the expiry set, PC3 comes back three hours on, and stays when two days later a pass
  // removes PC1, which did not.
  testing::executeOnFile(
      f.path,
      "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-29 days')");
  clock.advance(std::chrono::hours(3));
  f.open(clock.expiry(30, std::chrono::milliseconds(50)));
  ASSERT_TRUE(f.store);
  EXPECT_EQ(keepEach(f, {clients[2]}), std::vector<Outcome>{Outcome::refreshed});
  clock.advance(std::chrono::days(2));
  const auto passed = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (err.text().find(": 1 Clients entfernt") == std::string::npos &&
         std::chrono::steady_clock::now() < passed)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.store.reset();
  EXPECT_NE(err.text().find(": 1 Clients entfernt"), std::string::npos) << err.text();
  EXPECT_EQ(testing::queryFile(f.path, "SELECT group_concat(id) FROM registrations"), "3");
}

// The expiry goes through the rows in windows of a few hundred, at start and while clients
// register, and every row it passes is removed or kept by its own last_seen.
TEST(DurableStore, TheExpiryGoesThroughTheRowsInWindows) {
  std::vector<registry::payload> clients;
  for (int i = 1; i <= 1000; ++i) clients.push_back({"PC" + std::to_string(i), {"a"}, {1}});
  ShiftedClock clock;
  const registry::Expiry expiry = clock.expiry(30, std::chrono::milliseconds(50));
  Fixture f(kLimits.registry.capacity, expiry, false);
  testing::writeRows(f.path, clients);
  testing::executeOnFile(f.path,
                         "UPDATE registrations SET last_seen = strftime('%Y-%m-%dT%H:%M:%fZ', "
                         "'now', CASE id % 3 WHEN 0 THEN '-40 days' WHEN 1 THEN '-20 days' "
                         "ELSE '-1 days' END)");
  StderrFile err(f.folder.file("stderr"));
  f.open(expiry);
  ASSERT_TRUE(f.store);
  EXPECT_EQ(inRegistry(f.clients).size(), 667u);
  EXPECT_NE(err.text().find(": 333 Clients entfernt, seit mehr als 30 Tagen"), std::string::npos)
      << err.text();

  clock.advance(std::chrono::days(15));
  const auto outcomes = keepConcurrently(f, 8, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (inRegistry(f.clients).size() != 413 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.store.reset();
  EXPECT_NE(err.text().find(": 334 Clients entfernt"), std::string::npos) << err.text();
  for (const auto& client : outcomes) EXPECT_EQ(client, std::vector<Outcome>(10, Outcome::stored));
  EXPECT_EQ(testing::queryFile(f.path, "SELECT count(*) FROM registrations"), "413");
  EXPECT_EQ(testing::queryFile(f.path,
                               "SELECT count(*) FROM registrations WHERE id <= 1000 AND "
                               "id % 3 != 2"),
            "0");
  EXPECT_TRUE(inRegistry(f.clients) == storedRegistrations(f.path));
}

// A reload skips the rows that do not decode as the start does, and one that cannot read the
// file keeps what was served.
TEST(DurableStore, HangupSkipsBadRowsAndKeepsServingWhenItCannotRead) {
  Fixture f;
  ASSERT_TRUE(f.store);
  keepEach(f, {{"PC0101", {"a"}, {1}}, {"PC0202", {"b"}, {2}}});
  testing::executeOnFile(
      f.path, "INSERT INTO registrations (hostname, duids, iaids) VALUES ('PC2020', '[]', '[-1]')");
  ::testing::internal::CaptureStderr();
  hangUp(f);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(inRegistry(f.clients).size(), 2u);
  EXPECT_NE(
      log.find("REGISTRY_DB " + f.path + ": Zeile id 3 übersprungen: iaids ist kein JSON-Array"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("): 2 Clients, 1 Zeilen übersprungen"), std::string::npos) << log;

  // Put over the path, a file that is not ours is refused, and nothing goes to the one held
  // until the path holds a usable file again: then the next registration opens it.
  const std::string garbage = f.folder.file("garbage");
  testing::writeBytes(garbage, std::string(4096, 'x'));
  std::filesystem::rename(f.path, f.folder.file("moved.db"));
  std::filesystem::rename(garbage, f.path);
  const std::string refused = "REGISTRY_DB " + f.path +
                              ": file is not a database; Registrierungen werden mit 503 "
                              "abgewiesen, bis unter dem Pfad eine brauchbare Datei liegt; der "
                              "Dienst bedient weiter die bisherigen 2 Clients";
  {
    StderrFile err(f.folder.file("stderr"));
    f.store->reread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (err.text().find(refused) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(err.text().find(refused), std::string::npos) << err.text();
    // The moved file's log went back into it, and nothing of it lies beside the garbage.
    EXPECT_FALSE(std::filesystem::exists(f.path + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(f.path + "-shm"));
    EXPECT_EQ(keepEach(f, {{"PC0303", {"c"}, {3}}, {"PC0404", {"d"}, {4}}}),
              (std::vector<Outcome>{Outcome::failed, Outcome::failed}));
    EXPECT_EQ(err.text().find(refused), err.text().rfind(refused)) << "said once";
  }
  EXPECT_EQ(inRegistry(f.clients).size(), 2u);
  EXPECT_EQ(testing::readBytes(f.path), std::string(4096, 'x'));

  std::filesystem::rename(f.folder.file("moved.db"), f.path);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(keepEach(f, {{"PC0303", {"c"}, {3}}}), std::vector<Outcome>{Outcome::stored});
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(f.path + ": Registrierungen werden wieder gespeichert"), std::string::npos)
      << log;
  EXPECT_EQ(inRegistry(f.clients).size(), 3u);
}

// A hangup that finds the file it holds damaged says so and reads nothing of it: the service
// goes on with the clients it has. The file is damaged once its log has been folded back in,
// as it rests a moment after the last commit.
TEST(DurableStore, AHangupThatFindsTheFileDamagedKeepsWhatItServes) {
  Fixture f;
  ASSERT_TRUE(f.store);
  std::vector<registry::payload> sent;
  for (std::uint32_t i = 0; i < 300; ++i)
    sent.push_back({"PC" + std::to_string(i), {std::string(100, 'd')}, {i}});
  keepEach(f, sent);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::file_size(f.path + "-wal") > 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(std::filesystem::file_size(f.path + "-wal"), 0u);
  std::string bytes = testing::readBytes(f.path);
  ASSERT_GT(bytes.size(), 6u * 4096);
  bytes.replace(5 * 4096 + 8, 1000, std::string(1000, 'x'));  // a leaf of the registrations
  testing::writeBytes(f.path, bytes);

  const std::string kept =
      "; nicht neu gelesen, der Dienst bedient weiter die bisherigen 300 Clients";
  StderrFile err(f.folder.file("stderr"));
  f.store->reread();
  const auto logged = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (err.text().find(kept) == std::string::npos && std::chrono::steady_clock::now() < logged)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::string log = err.text();
  EXPECT_NE(log.find("REGISTRY_DB " + f.path + ": "), std::string::npos) << log;
  EXPECT_NE(log.find(kept), std::string::npos) << log;
  EXPECT_EQ(log.find("neu gelesen ("), std::string::npos) << log;
  EXPECT_EQ(inRegistry(f.clients).size(), 300u);
}

// A file moved over the path is opened at the next hangup, and what comes after goes there.
TEST(DurableStore, HangupOpensAFileThatReplacedTheOneHeld) {
  Fixture f;
  ASSERT_TRUE(f.store);
  keepEach(f, {{"PC0101", {"a"}, {1}}});
  const std::string other = f.folder.file("other.db");
  testing::writeRows(other, {{"PC0202", {"b"}, {2}}, {"PC0303", {"c"}, {3}}});
  std::filesystem::rename(other, f.path);
  ::testing::internal::CaptureStderr();
  hangUp(f);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(": neue Datei unter dem Pfad geöffnet"), std::string::npos) << log;
  EXPECT_EQ(keepEach(f, {{"PC0404", {}, {}}, {"PC0202", {"b"}, {2}}}),
            (std::vector<Outcome>{Outcome::stored, Outcome::refreshed}));
  const std::vector<registry::payload> expected = {
      {"PC0202", {"b"}, {2}}, {"PC0303", {"c"}, {3}}, {"PC0404", {}, {}}};
  EXPECT_EQ(inRegistry(f.clients), expected);
  f.store.reset();
  EXPECT_EQ(storedRegistrations(f.path), expected);
}

TEST(DurableStore, HangupReadsTheFileAgainWithoutLosingRegistrations) {
  Fixture f;
  ASSERT_TRUE(f.store);
  keepConcurrently(f, 2, 1);
  testing::executeOnFile(f.path, "DELETE FROM registrations WHERE id = 1");

  ::testing::internal::CaptureStderr();
  const std::uint64_t before = f.clients.generation();
  f.store->reread();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (f.clients.generation() == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto left = inRegistry(f.clients);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].Hostname, "PC1");

  // Hangups while clients register: each one reads what was committed, and what is committed
  // after it still joins the registry.
  std::atomic<bool> registering = true;
  std::jthread hangups([&] {
    while (registering) {
      f.store->reread();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto outcomes = keepConcurrently(f, 16, 20);
  registering = false;
  hangups.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::size_t first = log.find("REGISTRY_DB neu gelesen (");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find(')', first), log.find('\n', first) - log.find(')', first)),
            "): 1 Clients, 0 Zeilen übersprungen")
      << log;
  // PC1's first registration repeats the one still stored.
  for (std::size_t c = 0; c < outcomes.size(); ++c) {
    std::vector<Outcome> expected(20, Outcome::stored);
    if (c == 1) expected[0] = Outcome::refreshed;
    EXPECT_EQ(outcomes[c], expected) << c;
  }
  EXPECT_EQ(inRegistry(f.clients).size(), 16u * 20);
  EXPECT_EQ(inRegistry(f.clients), storedRegistrations(f.path));
  EXPECT_EQ(testing::byRecency(f.clients),
            testing::queryFile(f.path,
                               "SELECT group_concat(hostname, ' ') || ' ' FROM "
                               "(SELECT hostname FROM registrations ORDER BY " +
                                   std::string(testing::kLastSeen) + ", id)"));
}

// The file is read beside while registrations go on: what is committed meanwhile, new rows and
// refreshes of rows the read already had, is in the registry it takes, ranked as the file ranks.
TEST(DurableStore, AReadBesideCatchesUpWhatWasCommittedMeanwhile) {
  std::vector<registry::payload> stored;
  for (int i = 0; i < 50000; ++i) stored.push_back({"PC" + std::to_string(i), {"d"}, {1}});
  Fixture f(kLimits.registry.capacity, {}, false);
  testing::writeRows(f.path, stored);
  testing::executeOnFile(f.path, "UPDATE registrations SET last_seen = '2024-01-01T00:00:00.000Z'");
  StderrFile err(f.folder.file("stderr"));
  f.open();
  ASSERT_TRUE(f.store);
  f.store->reread();
  // New clients, and clients coming back after hours, whose rows the read has.
  std::vector<registry::payload> meanwhile;
  for (int i = 0; i < 40; ++i) {
    meanwhile.push_back({"new" + std::to_string(i), {"e"}, {2}});
    meanwhile.push_back(stored[static_cast<std::size_t>(i) * 7]);
  }
  // One commit each, so that some come after the read's snapshot was taken.
  const std::vector<Outcome> outcomes = keepEach(f, meanwhile);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (err.text().find("neu gelesen") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(err.text().find("neu gelesen"), std::string::npos) << err.text();
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    EXPECT_EQ(outcomes[i], i % 2 == 0 ? Outcome::stored : Outcome::refreshed) << i;
  EXPECT_TRUE(inRegistry(f.clients) == storedRegistrations(f.path));
  // Those seen meanwhile are the most recent, in the order they came; the file, whose times
  // are whole milliseconds, may order two of one millisecond by id instead.
  std::vector<std::string> ranked;
  std::istringstream order(testing::byRecency(f.clients));
  for (std::string name; order >> name;) ranked.push_back(name);
  ASSERT_EQ(ranked.size(), stored.size() + 40);
  std::vector<std::string> latest(ranked.end() - 80, ranked.end()), expected;
  for (const auto& client : meanwhile) expected.push_back(client.Hostname);
  EXPECT_TRUE(latest == expected);

  // The registry taken knows they were just seen: coming back again, they write nothing.
  std::vector<registry::payload> again;
  for (std::size_t i = 1; i < meanwhile.size(); i += 2) again.push_back(meanwhile[i]);
  const std::uint64_t commits = f.store->commits();
  EXPECT_EQ(keepEach(f, again), std::vector<Outcome>(again.size(), Outcome::refreshed));
  EXPECT_EQ(f.store->commits(), commits);
}

}  // namespace
}  // namespace mapper
