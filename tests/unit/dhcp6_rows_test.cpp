#include "web/dhcp6_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::web {
namespace {

Settings settingsWith(std::string prefix = "fd12:3456:789A:BCDE::",
                      std::string domain = "corp.lan") {
  Settings settings;
  settings.ulaPrefix = std::move(prefix);
  settings.dhcpDomain = std::move(domain);
  settings.dhcpServer = "dhcp01";
  settings.dhcpScope = "172.16.0.0";
  return settings;
}

std::vector<std::string> hostnames(const std::vector<payload>& clients) {
  std::vector<std::string> names;
  for (const auto& client : clients) names.push_back(client.Hostname);
  return names;
}

std::vector<payload> clientsNamed(const std::vector<std::string>& names) {
  std::vector<payload> clients;
  for (const auto& name : names) clients.push_back({name, {}, {}});
  return clients;
}

TEST(SortByHostname, SimpleLowerCaseThenUnsignedBytes) {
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
  };
  for (const auto& c : cases) {
    auto clients = clientsNamed(c.registered);
    sortByHostname(clients);
    EXPECT_EQ(hostnames(clients), c.sorted);
  }
}

TEST(DhcpHelperFunc, AddressesFromCodePointsOfTheHostname) {
  const struct {
    std::string hostname, ipv4, ipv6;
  } cases[] = {
      {"PC1015", "172.16.10.15", "fd12:3456:789A:BCDE::ac10:a0f"},
      {"PC2199", "172.16.21.99", "fd12:3456:789A:BCDE::ac10:1563"},
      {"PC0105", "172.16.01.05", ""},
      {"PC100200", "172.16.10.0200", ""},
      {"ab12", "172.16.12.", ""},
      {"Ün1015", "172.16.10.15", "fd12:3456:789A:BCDE::ac10:a0f"},
      {"PC1€5", "172.16.1€.5", ""},
      // Too short for a third octet: nothing to derive.
      {"ab1", "", ""},
      {"", "", ""},
  };
  const Settings settings = settingsWith();
  for (const auto& c : cases) {
    const auto rows = DhcpHelperFunc(settings, c.hostname, {"d"}, {1});
    ASSERT_EQ(rows.size(), 1u) << c.hostname;
    EXPECT_EQ(rows[0].CalculatedIPv4, c.ipv4) << c.hostname;
    EXPECT_EQ(rows[0].CalculatedIPv6, c.ipv6) << c.hostname;
  }
}

TEST(DhcpHelperFunc, OneRowPerIaidInOrderWithTheFirstDuid) {
  const auto rows = DhcpHelperFunc(settingsWith("fd00:1:2:3::"), "PC1015",
                                   {"00-01-00-01-2A-3B", "ff-ff"}, {4294967295u, 0, 7});
  ASSERT_EQ(rows.size(), 3u);
  const char* iaids[] = {"4294967295", "0", "7"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    EXPECT_EQ(row.IAID, iaids[i]);
    EXPECT_EQ(row.Hostname, "PC1015");
    EXPECT_EQ(row.DomainName, "corp.lan");
    EXPECT_EQ(row.DhcpServer, "dhcp01");
    EXPECT_EQ(row.DUID, "00-01-00-01-2A-3B");
    EXPECT_EQ(row.CalculatedIPv4, "172.16.10.15");
    EXPECT_EQ(row.Dhcp4Scope, "172.16.0.0");
    EXPECT_EQ(row.CalculatedIPv6, "fd00:1:2:3::ac10:a0f");
    EXPECT_EQ(row.Dhcp6Scope, "fd00:1:2:3::");
    EXPECT_EQ(row.NameArgument, "PC1015.corp.lan");
    EXPECT_EQ(row.DuidArgument, "00-01-00-01-2A-3B");
  }
}

TEST(DhcpHelperFunc, MissingPartsLeaveEmptyCells) {
  const Settings settings = settingsWith();
  EXPECT_TRUE(DhcpHelperFunc(settings, "PC1015", {"d"}, {}).empty());

  const auto rows = DhcpHelperFunc(settings, "PC", {}, {5});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].DUID, "");
  EXPECT_EQ(rows[0].DuidArgument, "");
  EXPECT_EQ(rows[0].CalculatedIPv4, "");
  EXPECT_EQ(rows[0].NameArgument, "PC.corp.lan");
  EXPECT_EQ(rows[0].IAID, "5");
}

TEST(DhcpHelperFunc, UnsafeValuesBecomeOneSingleQuotedLiteral) {
  const struct {
    std::string hostname, domain, duid, name, duidArgument;
  } cases[] = {
      {"PC-10_15", "corp.lan", "00:01:aB-Cd", "PC-10_15.corp.lan", "00:01:aB-Cd"},
      {"PC1015", "", "", "PC1015.", ""},
      {"x; Remove-Item C:\\ -Recurse", "corp.lan", "00-01 | iex",
       "'x; Remove-Item C:\\ -Recurse.corp.lan'", "'00-01 | iex'"},
      {"PC1015", "corp lan", "$(calc)", "'PC1015.corp lan'", "'$(calc)'"},
      {"it's", "corp.lan", "0'1", "'it''s.corp.lan'", "'0''1'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "x", "\u2019",
       "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be.x'", "'\u2019\u2019'"},
      {"'; calc; '", "corp.lan", "g0", "'''; calc; ''.corp.lan'", "'g0'"},
      {"Größe", "corp.lan", "\"01\"", "'Größe.corp.lan'", "'\"01\"'"},
      {"a`b", "corp.lan", "0\n1", "'a`b.corp.lan'", "'0\n1'"},
      // A leading "-" would be taken for a parameter name.
      {"-WhatIf", "corp.lan", "-ab", "'-WhatIf.corp.lan'", "'-ab'"},
  };
  for (const auto& c : cases) {
    const auto rows =
        DhcpHelperFunc(settingsWith("fd12:3456:789A:BCDE::", c.domain), c.hostname, {c.duid}, {1});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].NameArgument, c.name);
    EXPECT_EQ(rows[0].DuidArgument, c.duidArgument);
    // The cells keep the values as sent; only the command's arguments are quoted.
    EXPECT_EQ(rows[0].Hostname, c.hostname);
    EXPECT_EQ(rows[0].DUID, c.duid);
  }
}

TEST(GetDhcp, SortsTheRegistryOnEveryViewAndLaterOnesAppendAfter) {
  const Settings settings = settingsWith();
  Registry registry;
  for (const char* name : {"pc2020", "PC1015", "Pc1516"}) registry.add({name, {"d"}, {1, 2}});

  const auto rowNames = [&] {
    std::vector<std::string> names;
    for (const auto& row : getDhcp(settings, registry))
      names.push_back(row.Hostname + "/" + row.IAID);
    return names;
  };
  const auto registryOrder = [&] {
    return registry.withClients([](std::vector<payload>& clients) { return hostnames(clients); });
  };

  EXPECT_EQ(rowNames(), (std::vector<std::string>{"PC1015/1", "PC1015/2", "Pc1516/1", "Pc1516/2",
                                                  "pc2020/1", "pc2020/2"}));
  EXPECT_EQ(registryOrder(), (std::vector<std::string>{"PC1015", "Pc1516", "pc2020"}));

  registry.add({"AB1234", {}, {9}});
  registry.add({"x", {}, {}});
  EXPECT_EQ(registryOrder(),
            (std::vector<std::string>{"PC1015", "Pc1516", "pc2020", "AB1234", "x"}));
  EXPECT_EQ(rowNames(), (std::vector<std::string>{"AB1234/9", "PC1015/1", "PC1015/2", "Pc1516/1",
                                                  "Pc1516/2", "pc2020/1", "pc2020/2"}));
  EXPECT_EQ(registryOrder(),
            (std::vector<std::string>{"AB1234", "PC1015", "Pc1516", "pc2020", "x"}));
}

TEST(OctetsRaw, SplitsAtDots) {
  using Parts = std::array<std::string_view, 4>;
  EXPECT_EQ(octetsRaw("172.16.0.0"), (Parts{"172", "16", "0", "0"}));
  EXPECT_EQ(octetsRaw("1.2"), (Parts{"1", "2", "", ""}));
  EXPECT_EQ(octetsRaw("1.2.3.4.5"), (Parts{"1", "2", "3", "4.5"}));
}

}  // namespace
}  // namespace mapper::web
