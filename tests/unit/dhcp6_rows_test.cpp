#include "dhcp6/rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mapper::dhcp6 {
namespace {

settings::Settings settingsWith(std::string prefix = "fd12:3456:789A:BCDE::",
                                std::string domain = "corp.lan") {
  settings::Settings settings;
  settings.ulaPrefix = std::move(prefix);
  settings.dhcpDomain = std::move(domain);
  settings.dhcpServer = "dhcp01";
  settings.dhcpScope = "172.16.0.0";
  return settings;
}

// Every field of each row, in the record's order, joined by "|" so a mismatch reads plainly.
std::vector<std::string> allRows(const settings::Settings& settings,
                                 const std::vector<registry::payload>& clients) {
  std::vector<SortedClient> entries;
  for (const auto& client : clients) entries.push_back({&client, {}});
  std::vector<const SortedClient*> list;
  for (const auto& entry : entries) list.push_back(&entry);
  std::vector<std::string> rows;
  Dhcp6Rows source(settings, list);
  while (const payloadHelper* r = source.next()) {
    std::string row;
    for (std::string_view field :
         {r->Hostname, r->DhcpServer, r->DUID, r->IAID, r->CalculatedIPv4, r->CalculatedIPv6,
          r->Dhcp6Scope, r->NameArgument, r->DuidArgument})
      row.append(field).append("|");
    rows.push_back(std::move(row));
  }
  return rows;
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
  const settings::Settings settings = settingsWith();
  // One set of buffers for all cases, as the page reuses it from client to client.
  ClientValues values;
  for (const auto& c : cases) {
    DhcpHelperFunc(settings, c.hostname, "d", values);
    EXPECT_EQ(values.CalculatedIPv4, c.ipv4) << c.hostname;
    EXPECT_EQ(values.CalculatedIPv6, c.ipv6) << c.hostname;
  }
}

// The -Name and -ClientDuid arguments DhcpHelperFunc gives for a hostname, domain and DUID.
struct ArgumentCase {
  std::string hostname, domain, duid, name, duidArgument;
};

void expectArguments(std::span<const ArgumentCase> cases) {
  ClientValues values;
  for (const auto& c : cases) {
    DhcpHelperFunc(settingsWith("fd12:3456:789A:BCDE::", c.domain), c.hostname, c.duid, values);
    EXPECT_EQ(values.NameArgument, c.name) << c.hostname;
    EXPECT_EQ(values.DuidArgument, c.duidArgument) << c.duid;
  }
}

TEST(DhcpHelperFunc, ArgumentsAreBareOnlyWherePowerShellReadsExactlyTheText) {
  const ArgumentCase cases[] = {
      // Every real client: a name of letters, digits, ".", "-", "_"; a DUID of hex pairs.
      {"PC-10_15", "corp.lan", "00:01:aB-Cd", "PC-10_15.corp.lan", "00:01:aB-Cd"},
      {"PC1015", "", "00-01-00-01-2A-3B", "PC1015.", "00-01-00-01-2A-3B"},
      // The domain follows the hostname's letter, so only its characters matter; ":" never
      // belongs to a number.
      {"a", "10.lan", "1e:05", "a.10.lan", "1e:05"},
      // Words argument mode reads as numbers, or as something other than a plain word.
      {"1e5", "corp.lan", "00030001001122334455", "'1e5.corp.lan'", "'00030001001122334455'"},
      {"0x1F", "corp.lan", "1e5", "'0x1F.corp.lan'", "'1e5'"},
      {"12d", "corp.lan", "0x1F", "'12d.corp.lan'", "'0x1F'"},
      {"_a", "corp.lan", "12d", "'_a.corp.lan'", "'12d'"},
      {"", "corp.lan", "", "'.corp.lan'", "''"},
      {"PC1015", "corp.lan", "00", "PC1015.corp.lan", "'00'"},
      {"PC1015", "corp.lan", "1e-05", "PC1015.corp.lan", "'1e-05'"},
      {"PC1015", "corp.lan", "1E-0d", "PC1015.corp.lan", "'1E-0d'"},
      {"PC1015", "corp.lan", "1e-05-06", "PC1015.corp.lan", "'1e-05-06'"},
      {"PC1015", "corp.lan", "0-01", "PC1015.corp.lan", "'0-01'"},
      {"PC1015", "corp.lan", "00--01", "PC1015.corp.lan", "'00--01'"},
      {"PC1015", "corp.lan", "00-01-", "PC1015.corp.lan", "'00-01-'"},
      // A leading "-" would be taken for a parameter name.
      {"-WhatIf", "corp.lan", "-ab", "'-WhatIf.corp.lan'", "'-ab'"},
      // Anything else is one single-quoted literal with its quote characters doubled.
      {"x; Remove-Item C:\\ -Recurse", "corp.lan", "00-01 | iex",
       "'x; Remove-Item C:\\ -Recurse.corp.lan'", "'00-01 | iex'"},
      {"PC1015", "corp lan", "$(calc)", "'PC1015.corp lan'", "'$(calc)'"},
      {"it's", "corp.lan", "0'1", "'it''s.corp.lan'", "'0''1'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "x", "\u2019",
       "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be.x'", "'\u2019\u2019'"},
      {"'; calc; '", "corp.lan", "g0", "'''; calc; ''.corp.lan'", "'g0'"},
      {"Größe", "corp.lan", "\"01\"", "'Größe.corp.lan'", "'\"01\"'"},
      {"PC1015", "it's.lan", "a`b", "'PC1015.it''s.lan'", "'a`b'"},
      // Invisible but harmless characters stay in the literal as they are, and so does a byte
      // that is not UTF-8.
      {"a\u00A0b\u200Bc\u202Fd\u2065e", "x", "\xc2", "'a\u00A0b\u200Bc\u202Fd\u2065e.x'", "'\xc2'"},
  };
  expectArguments(cases);
}

TEST(DhcpHelperFunc, ControlCharactersAreBuiltByAnExpressionNeverWrittenRaw) {
  const ArgumentCase cases[] = {
      {"PC1015\b; calc #", "lan", "0\n1", "('PC1015' + [char]0x08 + '; calc #.lan')",
       "('0' + [char]0x0a + '1')"},
      {"PC1015'\b; calc #", "lan", "00-01\x7f", "('PC1015''' + [char]0x08 + '; calc #.lan')",
       "('00-01' + [char]0x7f)"},
      // A leading '' keeps "+" joining strings where the value starts with a control.
      {"\x1b[31m", "corp.lan", "\t", "('' + [char]0x1b + '[31m.corp.lan')", "('' + [char]0x09)"},
      {"a\r\n", "x", std::string("n\0ul", 4), "('a' + [char]0x0d + [char]0x0a + '.x')",
       "('n' + [char]0x00 + 'ul')"},
      // C1 controls, line and paragraph separators, bidi marks, embeddings and isolates.
      {"a\u0085b\u009Fc", "x", "\u2028\u2029", "('a' + [char]0x85 + 'b' + [char]0x9f + 'c.x')",
       "('' + [char]0x2028 + [char]0x2029)"},
      {"PC\u202Eexe.gpj", "x", "\u200E\u200F\u061C", "('PC' + [char]0x202e + 'exe.gpj.x')",
       "('' + [char]0x200e + [char]0x200f + [char]0x061c)"},
      {"\u202A\u202B\u202C\u202D", "x", "\u2066\u2067\u2068\u2069",
       "('' + [char]0x202a + [char]0x202b + [char]0x202c + [char]0x202d + '.x')",
       "('' + [char]0x2066 + [char]0x2067 + [char]0x2068 + [char]0x2069)"},
      // Quotes next to a control are doubled as anywhere in a literal.
      {"'\u2028\u2019", "x", "\u2018\x01", "('''' + [char]0x2028 + '\u2019\u2019.x')",
       "('\u2018\u2018' + [char]0x01)"},
      // The domain is part of the one argument.
      {"PC1015", "co\x01rp", "00-01", "('PC1015.co' + [char]0x01 + 'rp')", "00-01"},
  };
  expectArguments(cases);
}

TEST(Dhcp6Rows, OneRowPerIaidInOrderWithTheFirstDuid) {
  const settings::Settings settings = settingsWith("fd00:1:2:3::");
  const std::vector<registry::payload> clients = {
      {"PC1015", {"00-01-00-01-2A-3B", "ff-ff"}, {4294967295u, 0}},
      {"PC2020", {"aa"}, {}},
      {"x; y", {"0'1"}, {7}},
  };
  // The cells keep the values as sent; only the command's arguments are quoted.
  EXPECT_EQ(allRows(settings, clients),
            (std::vector<std::string>{
                "PC1015|dhcp01|00-01-00-01-2A-3B|4294967295|172.16.10.15|"
                "fd00:1:2:3::ac10:a0f|fd00:1:2:3::|PC1015.corp.lan|00-01-00-01-2A-3B|",
                "PC1015|dhcp01|00-01-00-01-2A-3B|0|172.16.10.15|"
                "fd00:1:2:3::ac10:a0f|fd00:1:2:3::|PC1015.corp.lan|00-01-00-01-2A-3B|",
                "x; y|dhcp01|0'1|7|172.16. y.||fd00:1:2:3::|'x; y.corp.lan'|"
                "'0''1'|",
            }));
}

// An address the client sent for an IAID replaces the hostname's on that IAID's row only; a
// client that sent none, or fewer than it has IAIDs, keeps the hostname rule for the others.
TEST(Dhcp6Rows, AnAddressSentForAnIaidIsThatRowsAddress) {
  const std::vector<registry::payload> clients = {
      {"PC0105", {"00-aa"}, {1, 2}, {0xAC100105u, 0x0A000001u}},
      {"PC-R204-17", {"00-bb"}, {3}, {0xFFFFFFFFu}},
      {"PC1015", {"00-cc"}, {4, 5}, {0xAC100203u}},
  };
  EXPECT_EQ(allRows(settingsWith(), clients),
            (std::vector<std::string>{
                "PC0105|dhcp01|00-aa|1|172.16.1.5|fd12:3456:789A:BCDE::ac10:105|"
                "fd12:3456:789A:BCDE::|PC0105.corp.lan|00-aa|",
                "PC0105|dhcp01|00-aa|2|10.0.0.1|fd12:3456:789A:BCDE::a00:1|"
                "fd12:3456:789A:BCDE::|PC0105.corp.lan|00-aa|",
                "PC-R204-17|dhcp01|00-bb|3|255.255.255.255|fd12:3456:789A:BCDE::ffff:ffff|"
                "fd12:3456:789A:BCDE::|PC-R204-17.corp.lan|00-bb|",
                "PC1015|dhcp01|00-cc|4|172.16.2.3|fd12:3456:789A:BCDE::ac10:203|"
                "fd12:3456:789A:BCDE::|PC1015.corp.lan|00-cc|",
                "PC1015|dhcp01|00-cc|5|172.16.10.15|fd12:3456:789A:BCDE::ac10:a0f|"
                "fd12:3456:789A:BCDE::|PC1015.corp.lan|00-cc|",
            }));
}

TEST(Dhcp6Rows, MissingPartsLeaveEmptyCells) {
  const std::vector<registry::payload> clients = {{"PC", {}, {5}}, {"", {}, {6}}};
  EXPECT_EQ(allRows(settingsWith(), clients),
            (std::vector<std::string>{
                "PC|dhcp01||5|||fd12:3456:789A:BCDE::|PC.corp.lan|''|",
                "|dhcp01||6|||fd12:3456:789A:BCDE::|'.corp.lan'|''|",
            }));
  EXPECT_TRUE(allRows(settingsWith(), {}).empty());
}

TEST(OctetsRaw, SplitsAtDots) {
  using Parts = std::array<std::string_view, 4>;
  EXPECT_EQ(octetsRaw("172.16.0.0"), (Parts{"172", "16", "0", "0"}));
  EXPECT_EQ(octetsRaw("1.2"), (Parts{"1", "2", "", ""}));
  EXPECT_EQ(octetsRaw("1.2.3.4.5"), (Parts{"1", "2", "3", "4.5"}));
}

}  // namespace
}  // namespace mapper::dhcp6
