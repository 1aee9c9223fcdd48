#include "dhcp6/cost.hpp"
#include "dhcp6/handlers.hpp"
#include "dhcp6/page_cache.hpp"
#include "memory/reclaimer.hpp"
#include "page_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mapper::dhcp6 {
namespace {

using page_testing::PageClient;
using namespace std::string_literals;

// Ends with a newline and stops before the rows, so a test can append either "</table>" or the
// first "<tr>" and so pin down what directly follows the header.
constexpr std::string_view kHeader =
    "<table>\n<tr><th>Hostname</th><th>Duid</th><th>IPv4</th><th>IPv6</th><th>DHCP6</th></tr>\n";

TEST(Dhcp6Page, ShowsTheHeaderRowAloneWithoutRegistrations) {
  PageClient client;
  auto reply = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("<title>DHCP-IPv6</title>"), std::string::npos);
  EXPECT_NE(reply.body.find("<h1>DHCPv6 - DUID-Registrierung</h1>"), std::string::npos);
  // One unbroken string from the heading to "</table>" also proves that no row or stray text
  // stands between them.
  EXPECT_NE(reply.body.find("</h1>\n<p><button type=\"button\" id=\"allBtn\" "
                            "onclick=\"copyAll('td:last-child')\">Alle "
                            "kopieren</button> <a href=\"/dhcp6.ps1\">PowerShell-Skript</a> <a "
                            "href=\"/dhcp6.csv\">CSV</a></p>\n" +
                            std::string(kHeader) + "</table>"),
            std::string::npos)
      << reply.body;
}

// Both IAIDs get the hostname's one address, which the second row's command could not reserve
// again.
TEST(Dhcp6Page, WritesOneRowWithTheCommandPerIaid) {
  settings::Settings settings = page_testing::defaultSettings();
  settings.dhcpServer = "dc1";
  settings.dhcpDomain = "lan";
  PageClient client(settings);
  ASSERT_TRUE(client.clients().add({"PC1015", {"00-01-02", "ff"}, {7, 8}}));
  auto reply = client.send({"POST", "/dhcp6"});
  const std::string row =
      "<td>PC1015</td><td>00-01-02</td><td>172.16.10.15</td><td>fd12:3456:789A:BCDE::ac10:a0f</td>"
      "<td>Add-DhcpServerv6Reservation -ComputerName dc1 -Prefix fd12:3456:789A:BCDE:: -IPAddress "
      "fd12:3456:789A:BCDE::ac10:a0f -ClientDuid 00-01-02 -Iaid ";
  EXPECT_NE(reply.body.find(std::string(kHeader) + "<tr>" + row +
                            "7 -Name PC1015.lan -Description \"Auto-reserved after rollout\""
                            "</td></tr>\n<tr data-omitted=\"conflict\">" +
                            row +
                            "8 -Name PC1015.lan -Description \"Auto-reserved after rollout\""
                            "</td></tr>\n</table>"),
            std::string::npos)
      << reply.body;
}

TEST(Dhcp6Page, EscapesWhatClientsSent) {
  PageClient client;
  ASSERT_TRUE(client.clients().add({"<b>x&y", {"<i>"}, {1}}));
  auto body = client.send({"GET", "/dhcp6"}).body;
  // The characters after "<b" are ">x" and "&y", which are no numbers, so no IPv6 address can be
  // derived and the row carries the no-ipv6 mark.
  EXPECT_NE(body.find("<tr data-omitted=\"no-ipv6\"><td>&lt;b&gt;x&amp;y</td><td>&lt;i&gt;</td>"),
            std::string::npos)
      << body;
  // Searching the whole body covers the command cell too, where the hostname and DUID appear a
  // second time.
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_EQ(body.find("<i>"), std::string::npos);
}

// Clients with two IAIDs each, named in mixed case.
void registerClients(registry::Registry& registry, int count, int first = 0) {
  // Adding 100000 gives the numbers equal width, so lower-cased names sort in numeric order
  // whichever case the prefix has. A failed ASSERT leaves only this helper, not the calling test.
  for (int i = first; i < first + count; ++i)
    ASSERT_TRUE(registry.add({(i % 2 ? "pc" : "PC") + std::to_string(100000 + i),
                              {"00-01-" + std::to_string(i)},
                              {static_cast<std::uint32_t>(i), 7}}));
}

TEST(Dhcp6Page, AViewSendsThePageOfTheRegistryAsItIsNow) {
  PageClient client;
  registerClients(client.clients(), 3000, 1);
  const auto first = client.send({"GET", "/dhcp6"});
  ASSERT_GT(first.body.size(), 2 * kLimits.http.flushThreshold);
  const auto again = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("Content-Length"), std::to_string(first.body.size()));
  const auto head = client.send({"HEAD", "/dhcp6"});
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(first.body.size()));

  // The same registrations in another order give the same page, rendered afresh.
  registerClients(client.clients(), 1, 0);
  PageClient fresh;
  registerClients(fresh.clients(), 1, 0);
  registerClients(fresh.clients(), 3000, 1);
  const auto updated = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(updated.body, fresh.send({"GET", "/dhcp6"}).body);
  EXPECT_NE(updated.body, first.body);
  EXPECT_NE(updated.body.find("<td>PC100000</td>"), std::string::npos);
  EXPECT_EQ(client.send({"GET", "/dhcp6"}).body, updated.body);
}

// A registry given a whole new store (the registrations file read again) shows only that
// store's clients, sorted afresh, and grows from there.
TEST(Dhcp6Page, AReplacedRegistryStartsThePageOver) {
  PageClient client;
  ASSERT_TRUE(client.clients().add({"PC2020", {"d"}, {1}}));
  ASSERT_TRUE(client.clients().add({"PC1010", {"d"}, {1}}));
  // The hostnames of the rows, as each view lists them.
  auto hostnames = [&](std::string_view path, std::string_view before) {
    const std::string body = client.send({"GET", std::string(path)}).body;
    std::string names;
    for (auto at = body.find(before); at != std::string::npos; at = body.find(before, at + 1))
      names += body.substr(at + before.size(), 6) + " ";
    return names;
  };
  EXPECT_EQ(hostnames("/dhcp6", "<tr><td>"), "PC1010 PC2020 ");
  const std::weak_ptr<const registry::Registry::Store> old =
      client.clients().addedSince(nullptr, 0).store;
  ASSERT_TRUE(client.clients().replace(
      registry::Registry::Store{{"PC9090", {"d"}, {1}}, {"PC3030", {"d"}, {1}}}));
  // What was kept for the old store lets go of it at once, not at the next view.
  memory::waitReclaimed();
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(hostnames("/dhcp6", "<tr><td>"), "PC3030 PC9090 ");
  ASSERT_TRUE(client.clients().add({"PC5050", {"d"}, {1}}));
  EXPECT_EQ(hostnames("/dhcp6", "<tr><td>"), "PC3030 PC5050 PC9090 ");
  EXPECT_EQ(hostnames("/dhcp6.ps1", "-Name "), "PC3030 PC5050 PC9090 ");
  EXPECT_EQ(hostnames("/dhcp6.csv", ",1,"), "PC3030 PC5050 PC9090 ");
}

// Two sites whose registries stand at the same generation keep a page each.
TEST(Dhcp6Page, EachSiteKeepsItsOwnPage) {
  settings::Settings settings = page_testing::defaultSettings();
  settings.dhcpServer = "dc2";
  PageClient first;
  PageClient second(settings);
  ASSERT_TRUE(first.clients().add({"PC1", {"d1"}, {1}}));
  ASSERT_TRUE(second.clients().add({"PC2", {"d2"}, {1}}));
  // The second round repeats both requests once each site has had a chance to keep its page, when
  // a mix-up between them would show.
  for (int view = 0; view < 2; ++view) {
    const std::string one = first.send({"GET", "/dhcp6"}).body;
    const std::string two = second.send({"GET", "/dhcp6"}).body;
    EXPECT_NE(one.find("<td>PC1</td>"), std::string::npos) << one;
    EXPECT_EQ(one.find("PC2"), std::string::npos) << one;
    EXPECT_NE(two.find("<td>PC2</td>"), std::string::npos) << two;
    EXPECT_NE(two.find("-ComputerName dc2 "), std::string::npos) << two;
  }
}

TEST(Dhcp6Page, APageOfAnySizeTheBudgetAllowsIsKeptWhole) {
  PageClient client;
  // 240,000 rows of about 300 bytes: far over a flush, and kept like any other.
  std::vector<std::uint32_t> iaids(240000);
  for (std::uint32_t i = 0; i < iaids.size(); ++i) iaids[i] = i;
  ASSERT_TRUE(client.clients().add({"PC1015", {"00-01"}, iaids}));
  for (int view = 0; view < 2; ++view) {
    const auto reply = client.send({"GET", "/dhcp6"});
    const std::string& body = reply.body;
    EXPECT_GT(body.size(), std::size_t{64} << 20);
    EXPECT_TRUE(body.ends_with("</table>\n</body>\n</html>\n")) << body.substr(body.size() - 100);
    std::size_t rows = 0;
    for (auto at = body.find("><td>PC1015</td>"); at != std::string::npos;
         at = body.find("><td>PC1015</td>", at + 1))
      ++rows;
    EXPECT_EQ(rows, iaids.size());
    EXPECT_NE(body.find("-Iaid 239999 -Name"), std::string::npos);
    EXPECT_LE(reply.bodyCapacity, page_testing::kResponseHeldMax);
  }
}

// The hostnames of the page's rows, marked or not, or a fault when the page is cut short.
std::vector<std::string> rowNames(const std::string& body) {
  std::vector<std::string> names;
  // Searching for "<tr" without the bracket also finds rows that carry an attribute. The header
  // row matches too, but its first cell is a "<th>", so it is passed over.
  for (auto at = body.find("<tr"); at != std::string::npos; at = body.find("<tr", at + 1)) {
    const std::size_t cell = body.find('>', at) + 1;
    if (body.compare(cell, 4, "<td>") == 0)
      names.push_back(body.substr(cell + 4, body.find('<', cell + 4) - cell - 4));
  }
  // "(" sorts before "P", so the marker placed after the row names breaks the order the caller
  // checks, and a cut page shows up as unsorted.
  if (!body.ends_with("</html>\n")) names.push_back("(cut)");
  return names;
}

// Views race registrations: each view shows one state of the registry, whole and sorted, no
// view shows fewer clients than an earlier one, and the first view after the last
// registration shows it.
TEST(Dhcp6Page, ConcurrentViewsEachShowOneStateOfTheRegistry) {
  PageClient client;
  constexpr int kClients = 300;
  std::atomic<bool> done = false;
  std::vector<std::string> faults;
  std::mutex faultsMutex;
  {
    // Leaving this scope joins the threads, which is why the faults can be read afterwards without
    // the lock.
    std::vector<std::jthread> viewers;
    for (int t = 0; t < 4; ++t) {
      viewers.emplace_back([&] {
        // Kept per viewer, because only views made one after another by the same thread have a
        // certain order.
        std::size_t seen = 0;
        while (!done) {
          const auto names = rowNames(client.send({"GET", "/dhcp6"}).body);
          const char* fault = !std::is_sorted(names.begin(), names.end()) ? "unsorted or cut"
                              : names.size() < seen                       ? "fewer rows than before"
                                                                          : nullptr;
          seen = names.size();
          if (fault != nullptr) {
            std::lock_guard lock(faultsMutex);
            faults.emplace_back(fault);
            return;
          }
        }
      });
    }
    // Registered in descending order, so views have to sort.
    for (int i = kClients; i > 0; --i)
      ASSERT_TRUE(client.clients().add({"PC" + std::to_string(10000 + i), {"d"}, {1}}));
    // Must be set before the scope closes, since the joins there wait for loops that run until
    // this flag is true.
    done = true;
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  const auto names = rowNames(client.send({"GET", "/dhcp6"}).body);
  ASSERT_EQ(names.size(), std::size_t{kClients});
  // PC10001 was registered last but sorts first, so it proves both that the final registration is
  // visible and that the view is sorted.
  EXPECT_EQ(names.front(), "PC10001");
}

// What the weigher says a client adds to the page and the files is never less than what it
// does add, for clients made to make them as large as they can.
TEST(RegistrationCost, RowBytesBoundWhatHostileClientsAddToThePage) {
  settings::Settings settings = page_testing::defaultSettings();
  settings.dhcpServer = "dc1&<'\"";
  settings.dhcpDomain = "corp.lan";
  const auto pages = service::preparePages().value();
  const RegistrationCost weigher(settings, pages->dhcp6);
  std::string quoted;
  for (int i = 0; i < 100000; ++i) quoted += "\u2039";
  const struct {
    const char* name;
    registry::payload client;
  } cases[] = {
      {"wide hostname", {quoted, {"00-01"}, std::vector<std::uint32_t>(20, 0)}},
      {"many IAIDs", {"PC1015", {"00-01"}, std::vector<std::uint32_t>(30000, 4294967295u)}},
      {"many IAIDs with the longest addresses",
       {"PC1015",
        {"00-01"},
        std::vector<std::uint32_t>(30000, 1),
        std::vector<std::uint32_t>(30000, 0xFFFFFFFFu)}},
      {"addresses for some IAIDs", {"PC0105", {"00-01"}, {1, 2, 3}, {0xAC100105u}}},
      {"IAIDs and addresses longer than the first",
       {"PC1015,\"=",
        {"=00,01\""},
        {0, 4294967295u, 7, 1234567, 42},
        {1, 0xFFFFFFFFu, 0x0A0B0C0Du}}},
      {"many short DUIDs", {"PC1015", std::vector<std::string>(50000, "0"), {1}}},
      {"markup and controls", {"a\0b'\"<>&+\x08\x1b\x7f\u2028\u202e\u2018"s, {"'\0\"<"s}, {1, 2}}},
      {"escaped to the most",
       {std::string(10000, '"'), {std::string(1000, '&')}, std::vector<std::uint32_t>(3, 12)}},
      {"empty hostname", {"", {}, {1}}},
      {"no IAIDs", {"PC1015", {"00"}, {}}},
      {"parameter and number", {"-WhatIf", {"1e5"}, {7}}},
  };
  for (const auto& c : cases) {
    PageClient client(settings);
    // The frame holds the longest count of rows left out over their address.
    const std::size_t frame = client.send({"GET", "/dhcp6"}).body.size();
    EXPECT_GE(weigher.frameBytes(), frame);
    EXPECT_LE(weigher.frameBytes(), frame + 100);
    ASSERT_TRUE(client.clients().add(registry::payload(c.client)));
    const std::string body = client.send({"GET", "/dhcp6"}).body;
    EXPECT_GE(weigher.frameBytes() + weigher.rowBytes(c.client), body.size()) << c.name;
    const OutputBytes bytes = weigher.bytes(c.client);
    EXPECT_EQ(bytes.page, weigher.rowBytes(c.client));
    EXPECT_GE(weigher.frames().script + bytes.script,
              client.send({"GET", "/dhcp6.ps1"}).body.size())
        << c.name;
    EXPECT_GE(weigher.frames().csv + bytes.csv, client.send({"GET", "/dhcp6.csv"}).body.size())
        << c.name;
    EXPECT_GE(weigher(c.client), bytes.page + bytes.script + bytes.csv) << c.name;
  }
}

// Counted with their lines in the script and the CSV, 300,000 real clients still fit the default
// budget: office PCs named by room and seat, whose names give no address, with one or two DUIDs
// and one to three IAIDs in equal parts; and a good many clients with long names that do give
// addresses, each of whose rows is weighed as a command and a CSV line.
TEST(RegistrationCost, HundredsOfThousandsOfRealClientsFitTheRegistry) {
  const settings::Settings settings = page_testing::defaultSettings();
  const auto pages = service::preparePages().value();
  const registry::Registry registry(service::registrationWeigher(settings, *pages));
  const std::string duid = "00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55";
  constexpr std::size_t kOffice = 300000;
  std::size_t office = 0;
  for (std::size_t duids = 1; duids <= 2; ++duids)
    for (std::uint32_t iaids = 1; iaids <= 3; ++iaids)
      office += kOffice / 6 *
                registry.weight({"PC-R101-07", std::vector<std::string>(duids, duid),
                                 std::vector<std::uint32_t>(iaids, 4294967295u)});
  RecordProperty("office_bytes_of_300000", std::to_string(office));
  EXPECT_LE(office, kLimits.registry.capacity);

  const registry::payload named{"PC1015-wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww",
                                {duid},
                                {4294967293u, 4294967294u, 4294967295u}};
  const std::size_t fits = kLimits.registry.capacity / registry.weight(named);
  RecordProperty("long_named_clients_that_fit", std::to_string(fits));
  EXPECT_GE(fits, 150000u) << registry.weight(named);
}

// The views' states on their own: one build per generation, awaited by every view of it, and
// bodies kept for no more than two states at once.
class PageCacheState : public ::testing::Test {
 protected:
  // Runs `task` `views` times, all started together on one thread, so that a view that held its
  // thread while another builds would never finish.
  template <class T, class Task>
  std::vector<T> together(std::size_t views, Task task) {
    boost::asio::io_context context;
    std::vector<T> taken(views);
    for (T& out : taken)
      boost::asio::co_spawn(
          context, [&]() -> boost::asio::awaitable<void> { out = co_await task(); },
          boost::asio::detached);
    context.run();
    return taken;
  }
  std::vector<std::shared_ptr<const Dhcp6State>> take(std::size_t views = 1) {
    return together<std::shared_ptr<const Dhcp6State>>(views, [this] { return cache_.state(); });
  }
  // The state's script as `views` views get it at once.
  std::vector<std::shared_ptr<const std::string>> scripts(
      const std::shared_ptr<const Dhcp6State>& state, std::size_t views = 1) {
    return together<std::shared_ptr<const std::string>>(
        views, [this, &state] { return cache_.script(state); });
  }

  settings::Settings settings_ = page_testing::defaultSettings();
  std::shared_ptr<const service::Pages> pages_ = service::preparePages().value();
  registry::Registry registry_;
  PageCache cache_{settings_, pages_->dhcp6, registry_, RegistrationCost(settings_, pages_->dhcp6)};
};

TEST_F(PageCacheState, ViewsOfOneGenerationShareOneStateAndEachBodyIsBuiltOnce) {
  ASSERT_TRUE(registry_.add({"PC1015", {"d"}, {1}}));
  std::vector<std::shared_ptr<const Dhcp6State>> taken(8);
  {
    std::vector<std::jthread> views;
    for (auto& state : taken) views.emplace_back([&] { state = take().front(); });
  }
  for (const auto& state : taken) EXPECT_EQ(state.get(), taken[0].get());
  ASSERT_EQ(taken[0]->snapshot->sorted.size(), 1u);
  EXPECT_TRUE(taken[0]->keeps);
  const auto script = scripts(taken[0], 4);
  ASSERT_NE(script[0], nullptr);
  for (const auto& body : script) EXPECT_EQ(body.get(), script[0].get());
  EXPECT_NE(script[0]->find("-Iaid 1 -Name"), std::string::npos) << *script[0];
  EXPECT_EQ(scripts(taken[0]).front().get(), script[0].get());

  const auto again = take(4);
  for (const auto& state : again) EXPECT_EQ(state.get(), taken[0].get());

  ASSERT_TRUE(registry_.add({"AB1234", {"d"}, {2}}));
  const auto next = take(4);
  for (const auto& state : next) EXPECT_EQ(state.get(), next[0].get());
  EXPECT_NE(next[0].get(), taken[0].get());
  EXPECT_EQ(next[0]->snapshot->sorted.size(), 2u);
  EXPECT_EQ(taken[0]->snapshot->sorted.size(), 1u);
  EXPECT_EQ(take().front().get(), next[0].get());
}

// A state after a few registrations has the bodies the last one built made from them at once,
// each the same to the byte, and to where each row starts, as built afresh: new clients
// anywhere in the order, an address taken over from the row that kept it, exact repeats, and
// clients without rows.
TEST_F(PageCacheState, TheNextStateIsMadeFromTheLastAsIfBuiltAfresh) {
  const auto ip = [](std::uint32_t last) { return 0x0A000000u + last; };
  for (std::uint32_t i = 0; i < 400; ++i)
    ASSERT_TRUE(registry_.add({"PC" + std::to_string(1000 + i),
                               {"00-01-" + std::to_string(i)},
                               {i, 7},
                               {ip(i), ip(100000 + i % 50)}}));
  const auto bodies = [this](PageCache& cache, const std::shared_ptr<const Dhcp6State>& state) {
    return together<std::vector<std::string>>(
               1,
               [&]() -> boost::asio::awaitable<std::vector<std::string>> {
                 std::vector<std::string> texts;
                 for (auto get : {&PageCache::page, &PageCache::script, &PageCache::csv}) {
                   const auto body = co_await (cache.*get)(state);
                   texts.push_back(body ? *body : "(streamed)");
                 }
                 co_return texts;
               })
        .front();
  };
  bodies(cache_, take().front());
  const registry::payload steps[] = {
      {"AA0001", {"d1"}, {1}},                               // first in page order
      {"PC1200x", {"d2"}, {2}, {ip(5)}},                     // takes PC1005's address
      {"PC1200x", {"d2"}, {2}, {ip(5)}},                     // the same again: a repeat
      {"PC1005", {"00-01-5"}, {5, 7}, {ip(5), ip(100005)}},  // back with both addresses
      {"zz", {}, {}},                                        // no rows
      {"PC1399", {"00-01-399"}, {399}, {ip(100049)}},        // another shared one
      {"ZZ9999", {"d3"}, {3, 4}},                            // last in page order, no address
  };
  for (const registry::payload& step : steps) {
    SCOPED_TRACE(step.Hostname);
    ASSERT_TRUE(registry_.add(registry::payload(step)));
    const auto state = take().front();
    EXPECT_NE(state->page.built(), nullptr);
    EXPECT_NE(state->script.built(), nullptr);
    EXPECT_NE(state->csv.built(), nullptr);
    PageCache fresh{settings_, pages_->dhcp6, registry_,
                    RegistrationCost(settings_, pages_->dhcp6)};
    const auto afresh =
        together<std::shared_ptr<const Dhcp6State>>(1, [&fresh] { return fresh.state(); }).front();
    const auto made = bodies(cache_, state);
    const auto built = bodies(fresh, afresh);
    for (std::size_t body = 0; body < made.size(); ++body)
      EXPECT_TRUE(made[body] == built[body]) << body;
    for (auto kept : {&Dhcp6State::page, &Dhcp6State::script, &Dhcp6State::csv})
      EXPECT_EQ(((*state).*kept).built()->rows, ((*afresh).*kept).built()->rows);
  }
  // Many new clients at once: the next state builds each body for its first view instead.
  for (std::uint32_t i = 0; i < 300; ++i)
    ASSERT_TRUE(registry_.add({"PC" + std::to_string(2000 + i), {"d"}, {i}}));
  EXPECT_EQ(take().front()->page.built(), nullptr);
}

TEST_F(PageCacheState, SlowReadersOfSuccessiveStatesHoldNoMoreThanTwoKept) {
  const auto registered = [this](const char* name) {
    ASSERT_TRUE(registry_.add({name, {"d"}, {1}}));
  };
  registered("PC1015");
  // A slow reader still has the first state.
  auto first = take().front();
  ASSERT_TRUE(first->keeps);
  registered("PC2020");
  const auto second = take().front();
  EXPECT_TRUE(second->keeps);
  // With the first and the second alive, the third keeps nothing and its views stream.
  registered("PC3030");
  const auto third = take().front();
  EXPECT_FALSE(third->keeps);
  EXPECT_EQ(scripts(third).front(), nullptr);
  EXPECT_EQ(third->snapshot->sorted.size(), 3u);
  first.reset();
  registered("PC4040");
  // The second is still being read while being the latest no more.
  EXPECT_FALSE(take().front()->keeps);
}

// A state that keeps nothing streams, for each view, the bytes a kept body of it holds.
TEST_F(PageCacheState, AStateThatKeepsNothingStreamsWhatItWouldKeep) {
  for (std::uint32_t i = 0; i < 3000; ++i)
    ASSERT_TRUE(registry_.add({"PC" + std::to_string(1000 + i % 500),
                               {"00-01-" + std::to_string(i)},
                               {i, 7},
                               {0x0A000000u + i % 700}}));
  auto first = take().front();
  ASSERT_TRUE(registry_.add({"PC0999", {"d"}, {1}}));
  const auto second = take().front();
  ASSERT_TRUE(registry_.add({"PC0998", {"d"}, {1}}));
  ASSERT_FALSE(take().front()->keeps);

  http::Router routes;
  routes.add({"/dhcp6", [this](const http::Request&, http::Response& response) {
                return getdhcp6(settings_, pages_->dhcp6, cache_, response);
              }});
  routes.add({"/dhcp6.ps1", [this](const http::Request&, http::Response& response) {
                return getdhcp6Script(settings_, cache_, response);
              }});
  routes.add({"/dhcp6.csv", [this](const http::Request&, http::Response& response) {
                return getdhcp6Csv(settings_, cache_, response);
              }});
  PageCache fresh{settings_, pages_->dhcp6, registry_, RegistrationCost(settings_, pages_->dhcp6)};
  const auto kept =
      together<std::shared_ptr<const Dhcp6State>>(1, [&fresh] { return fresh.state(); }).front();
  const struct {
    std::string_view path;
    boost::asio::awaitable<std::shared_ptr<const std::string>> (PageCache::*body)(
        const std::shared_ptr<const Dhcp6State>&);
  } outputs[] = {{"/dhcp6", &PageCache::page},
                 {"/dhcp6.ps1", &PageCache::script},
                 {"/dhcp6.csv", &PageCache::csv}};
  for (const auto& output : outputs) {
    const auto sent = mapper::testing::callRoute(routes, {.path = output.path});
    const auto reply = mapper::testing::parseReply(sent.bytes);
    ASSERT_TRUE(reply) << output.path;
    const auto whole = together<std::shared_ptr<const std::string>>(1, [&] {
                         return (fresh.*output.body)(kept);
                       }).front();
    ASSERT_NE(whole, nullptr);
    EXPECT_TRUE(reply->body == *whole) << output.path;
    EXPECT_LE(sent.largestSend, page_testing::kResponseHeldMax) << output.path;
  }
  first.reset();
}

}  // namespace
}  // namespace mapper::dhcp6
