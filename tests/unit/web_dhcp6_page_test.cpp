/*
 * Requests the /dhcp6 page through PageClient, which runs the route's handler in-process against a
 * registry that the test fills. The tests register clients by hostname, DUIDs and IAIDs, then look
 * for exact rows, escaping and order in the HTML that comes back. Later tests view the page
 * repeatedly, with the registry changing between views or during them, since a page kept from one
 * view must not be served once the registry has moved on.
 */
#include "web_page_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mapper::web {
namespace {

using testing::PageClient;

constexpr std::string_view kHeader =
    "<table>\n<tr><th>Hostname</th><th>Duid</th><th>IPv4</th><th>IPv6</th><th>DHCP6</th></tr>\n";

TEST(WebDhcp6Page, ShowsTheHeaderRowAloneWithoutRegistrations) {
  PageClient client;
  auto reply = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(reply.body.find("<title>DHCP-IPv6</title>"), std::string::npos);
  EXPECT_NE(reply.body.find("<h1>DHCPv6 - DUID-Registrierung</h1>"), std::string::npos);
  // The closing tag right after the header row proves that no data row was written.
  EXPECT_NE(reply.body.find(std::string(kHeader) + "</table>"), std::string::npos);
}

TEST(WebDhcp6Page, WritesOneRowWithTheCommandPerIaid) {
  Settings settings = testing::defaultSettings();
  settings.dhcpServer = "dc1";
  settings.dhcpDomain = "lan";
  PageClient client(settings);
  // The digits of PC1015 give the last two octets, 10 and 15. The IPv6 address holds the four
  // octets in hex: 172.16 is ac10 and 10.15 is a0f. Of the two DUIDs the rows show the first.
  ASSERT_TRUE(client.clients().add({"PC1015", {"00-01-02", "ff"}, {7, 8}}));
  auto reply = client.send({"POST", "/dhcp6"});
  const std::string row =
      "<td>PC1015</td><td>00-01-02</td><td>172.16.10.15</td><td>fd12:3456:789A:BCDE::ac10:a0f</td>"
      "<td>Add-DhcpServerv6Reservation -ComputerName dc1 -Prefix fd12:3456:789A:BCDE:: -IPAddress "
      "fd12:3456:789A:BCDE::ac10:a0f -ClientDuid 00-01-02 -Iaid ";
  // The text searched for runs from the header row to the closing tag, so a third row or the two
  // IAIDs in another order would fail.
  EXPECT_NE(reply.body.find(std::string(kHeader) + "<tr>" + row +
                            "7 -Name PC1015.lan -Description \"Auto-reserved after rollout\""
                            "</td></tr>\n<tr>" +
                            row +
                            "8 -Name PC1015.lan -Description \"Auto-reserved after rollout\""
                            "</td></tr>\n</table>"),
            std::string::npos)
      << reply.body;
}

TEST(WebDhcp6Page, EscapesWhatClientsSent) {
  PageClient client;
  ASSERT_TRUE(client.clients().add({"<b>x&y", {"<i>"}, {1}}));
  auto body = client.send({"GET", "/dhcp6"}).body;
  EXPECT_NE(body.find("<tr><td>&lt;b&gt;x&amp;y</td><td>&lt;i&gt;</td>"), std::string::npos)
      << body;
  // These two searches cover the whole page, so a raw copy outside the first two cells is caught
  // as well.
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_EQ(body.find("<i>"), std::string::npos);
}

// Clients with two IAIDs each, named in mixed case.
void registerClients(Registry& registry, int count, int first = 0) {
  // Even numbers give names such as PC100002, odd ones pc100001. A failed add ends this helper but
  // not the test that called it.
  for (int i = first; i < first + count; ++i)
    ASSERT_TRUE(registry.add({(i % 2 ? "pc" : "PC") + std::to_string(100000 + i),
                              {"00-01-" + std::to_string(i)},
                              {static_cast<std::uint32_t>(i), 7}}));
}

TEST(WebDhcp6Page, AViewSendsThePageOfTheRegistryAsItIsNow) {
  PageClient client;
  registerClients(client.clients(), 3000, 1);
  const auto first = client.send({"GET", "/dhcp6"});
  // Guards the size of the test data: the page has to be well past one flush for the comparisons
  // below to cover a long body.
  ASSERT_GT(first.body.size(), 2 * http::Response::kFlushThreshold);
  const auto again = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.header("Content-Length"), std::to_string(first.body.size()));
  const auto head = client.send({"HEAD", "/dhcp6"});
  // HEAD announces the length that GET would send, but carries no body.
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(first.body.size()));

  // The same registrations in another order give the same page, rendered afresh.
  registerClients(client.clients(), 1, 0);
  PageClient fresh;
  registerClients(fresh.clients(), 1, 0);
  registerClients(fresh.clients(), 3000, 1);
  const auto updated = client.send({"GET", "/dhcp6"});
  EXPECT_EQ(updated.body, fresh.send({"GET", "/dhcp6"}).body);
  // Client 0 was added after the first view, so a page kept from that view would fail here.
  EXPECT_NE(updated.body, first.body);
  EXPECT_NE(updated.body.find("<tr><td>PC100000</td>"), std::string::npos);
  EXPECT_EQ(client.send({"GET", "/dhcp6"}).body, updated.body);
}

// Two sites whose registries stand at the same generation keep a page each.
TEST(WebDhcp6Page, EachSiteKeepsItsOwnPage) {
  Settings settings = testing::defaultSettings();
  settings.dhcpServer = "dc2";
  PageClient first;
  PageClient second(settings);
  ASSERT_TRUE(first.clients().add({"PC1", {"d1"}, {1}}));
  ASSERT_TRUE(second.clients().add({"PC2", {"d2"}, {1}}));
  // By the second round both sites have been viewed, so a page kept under the generation alone
  // would now show the other site's client.
  for (int view = 0; view < 2; ++view) {
    const std::string one = first.send({"GET", "/dhcp6"}).body;
    const std::string two = second.send({"GET", "/dhcp6"}).body;
    EXPECT_NE(one.find("<tr><td>PC1</td>"), std::string::npos) << one;
    EXPECT_EQ(one.find("PC2"), std::string::npos) << one;
    EXPECT_NE(two.find("<tr><td>PC2</td>"), std::string::npos) << two;
    EXPECT_NE(two.find("-ComputerName dc2 "), std::string::npos) << two;
  }
}

TEST(WebDhcp6Page, APageTooLargeToKeepIsSentWhole) {
  PageClient client;
  // 240,000 rows of about 300 bytes: over the 64 MiB a kept page may have.
  std::vector<std::uint32_t> iaids(240000);
  // One client with IAIDs 0 to 239,999 is enough, because the page has a row per IAID.
  for (std::uint32_t i = 0; i < iaids.size(); ++i) iaids[i] = i;
  ASSERT_TRUE(client.clients().add({"PC1015", {"00-01"}, iaids}));
  for (int view = 0; view < 2; ++view) {
    const std::string body = client.send({"GET", "/dhcp6"}).body;
    // 64 << 20 is 67,108,864 bytes, and 240,000 rows of about 300 bytes come to some 72,000,000.
    EXPECT_GT(body.size(), std::size_t{64} << 20);
    EXPECT_TRUE(body.ends_with("</table>\n</body>\n</html>\n")) << body.substr(body.size() - 100);
    std::size_t rows = 0;
    for (auto at = body.find("<tr><td>"); at != std::string::npos;
         at = body.find("<tr><td>", at + 1))
      ++rows;
    EXPECT_EQ(rows, iaids.size());
    EXPECT_NE(body.find("-Iaid 239999 -Name"), std::string::npos);
  }
}

// The hostnames of the page's rows, or a fault when the page is cut short.
std::vector<std::string> rowNames(const std::string& body) {
  std::vector<std::string> names;
  // The opening tags are 8 characters long, so the name starts at at + 8 and runs to the next "<".
  for (auto at = body.find("<tr><td>"); at != std::string::npos; at = body.find("<tr><td>", at + 1))
    names.push_back(body.substr(at + 8, body.find('<', at + 8) - at - 8));
  // "(" sorts before "P", so this entry after a PC name leaves the list unsorted, which is how the
  // viewers below notice a cut page.
  if (!body.ends_with("</html>\n")) names.push_back("(cut)");
  return names;
}

// Views race registrations: each view shows one state of the registry, whole and sorted, no
// view shows fewer clients than an earlier one, and the first view after the last
// registration shows it.
TEST(WebDhcp6Page, ConcurrentViewsEachShowOneStateOfTheRegistry) {
  PageClient client;
  constexpr int kClients = 300;
  std::atomic<bool> done = false;
  std::vector<std::string> faults;
  std::mutex faultsMutex;
  {
    std::vector<std::jthread> viewers;
    for (int t = 0; t < 4; ++t) {
      viewers.emplace_back([&] {
        // Local to the thread: a viewer compares a page with its own previous one, as views in
        // different threads have no fixed order.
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
    // Ends the viewers' loops. The jthreads are joined when the vector goes out of scope, so
    // faults can be read below without the lock.
    done = true;
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  const auto names = rowNames(client.send({"GET", "/dhcp6"}).body);
  ASSERT_EQ(names.size(), std::size_t{kClients});
  // PC10001 was registered last and sorts first, so finding it in front shows both the final
  // registration and the sorting.
  EXPECT_EQ(names.front(), "PC10001");
}

}  // namespace
}  // namespace mapper::web
