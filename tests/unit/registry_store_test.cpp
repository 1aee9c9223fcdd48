#include "registry/durable_store.hpp"

#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace mapper {
namespace {

using Outcome = DurableStore::Outcome;
using testing::storedRegistrations;
using testing::TempFolder;

std::vector<payload> inRegistry(const Registry& clients) {
  std::vector<payload> all;
  for (const payload* client : clients.addedSince(nullptr, 0).clients) all.push_back(*client);
  return all;
}

struct Fixture {
  explicit Fixture(std::size_t capacity = Registry::kDefaultCapacity) : clients({}, capacity) {
    auto opened = DurableStore::open(path, clients);
    EXPECT_TRUE(opened) << opened.error().message;
    if (opened) store = std::move(*opened);
  }
  TempFolder folder;
  const std::string path = folder.file("registry.db");
  Registry clients;
  // The serving thread's context outlives the store, whose thread may still be returning from
  // posting an answer to it when the last awaiting client has already resumed.
  boost::asio::io_context serving{1};
  std::unique_ptr<DurableStore> store;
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
            payload client{"PC" + std::to_string(c), {std::to_string(r)}, {1}};
            outcomes[c].push_back(co_await f.store->keep(std::move(client)));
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
  const payload client{"PC1015", {"00-01"}, {1}};
  Fixture f(Registry().weight(client) * 3 / 2);
  ASSERT_TRUE(f.store);
  const auto outcomes = keepConcurrently(f, 1, 3);
  EXPECT_EQ(outcomes[0], (std::vector<Outcome>{Outcome::stored, Outcome::full, Outcome::full}));
  EXPECT_EQ(inRegistry(f.clients).size(), 1u);
  EXPECT_EQ(storedRegistrations(f.path).size(), 1u);
}

TEST(DurableStore, AnotherProcessHoldingTheFileDelaysThenFails) {
  Fixture f;
  ASSERT_TRUE(f.store);
  auto administrator = sqlite::Database::open(f.path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(administrator && administrator->execute("BEGIN IMMEDIATE"));
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keepConcurrently(f, 1, 1)[0][0], Outcome::failed);
  const auto waited = std::chrono::steady_clock::now() - start;
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::seconds(2));  // it waited for the lock before giving up
  EXPECT_NE(log.find("REGISTRY_DB " + f.path + ": database is locked"), std::string::npos) << log;
  EXPECT_TRUE(inRegistry(f.clients).empty());

  ASSERT_TRUE(administrator->execute("ROLLBACK"));
  EXPECT_EQ(keepConcurrently(f, 1, 1)[0][0], Outcome::stored);
  EXPECT_EQ(inRegistry(f.clients).size(), 1u);
}

TEST(DurableStore, HangupReadsTheFileAgainWithoutLosingRegistrations) {
  Fixture f;
  ASSERT_TRUE(f.store);
  keepConcurrently(f, 2, 1);
  auto administrator = sqlite::Database::open(f.path, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(administrator && administrator->execute("DELETE FROM registrations WHERE id = 1"));

  ::testing::internal::CaptureStderr();
  const std::uint64_t before = f.clients.generation();
  std::raise(SIGHUP);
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
      std::raise(SIGHUP);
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
            "): 1 Clients")
      << log;
  for (const auto& client : outcomes) EXPECT_EQ(client, std::vector<Outcome>(20, Outcome::stored));
  EXPECT_EQ(inRegistry(f.clients).size(), 1u + 16 * 20);
  EXPECT_EQ(inRegistry(f.clients), storedRegistrations(f.path));
}

}  // namespace
}  // namespace mapper
