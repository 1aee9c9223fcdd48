#include "page_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mapper::dhcp6 {
namespace {

using page_testing::PageClient;
using namespace std::string_literals;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kCsvHeader =
    "ComputerName,Prefix,IPAddress,ClientDuid,Iaid,Name,Description\r\n";
constexpr std::string_view kPrefix = "fd12:3456:789A:BCDE::";

// An address as a registration carries it.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

settings::Settings dc1() {
  settings::Settings settings = page_testing::defaultSettings();
  settings.dhcpServer = "dc1";
  settings.dhcpDomain = "lan";
  return settings;
}

std::string command(std::string_view ipv6, std::string_view duid, std::string_view iaid,
                    std::string_view name) {
  return "Add-DhcpServerv6Reservation -ComputerName dc1 -Prefix " + std::string(kPrefix) +
         " -IPAddress " + std::string(kPrefix) + std::string(ipv6) + " -ClientDuid " +
         std::string(duid) + " -Iaid " + std::string(iaid) + " -Name " + std::string(name) +
         " -Description \"Auto-reserved after rollout\"";
}

// A cell's markup as a browser reads it.
std::string cellText(std::string_view cell) {
  static const std::pair<std::string_view, std::string_view> kReferences[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&#43;", "+"}, {"&amp;", "&"},
  };
  std::string text;
  while (!cell.empty()) {
    bool replaced = false;
    for (const auto& [reference, character] : kReferences) {
      if (cell.starts_with(reference)) {
        text.append(character);
        cell.remove_prefix(reference.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      text.push_back(cell.front());
      cell.remove_prefix(1);
    }
  }
  return text;
}

// The text of each row's command cell, as a browser reads it.
std::vector<std::string> commandCells(std::string_view page) {
  std::vector<std::string> cells;
  for (auto at = page.find("<td>Add-"); at != std::string_view::npos;
       at = page.find("<td>Add-", at + 1))
    cells.push_back(cellText(page.substr(at + 4, page.find("</td>", at) - at - 4)));
  return cells;
}

// Each row's mark of being left out (empty for none) and the text of its command cell.
struct PageRow {
  std::string omitted;
  std::string command;
  bool operator==(const PageRow&) const = default;
};

std::vector<PageRow> pageRows(std::string_view page) {
  constexpr std::string_view kMark = "<tr data-omitted=\"";
  std::vector<PageRow> rows;
  for (auto at = page.find("<tr"); at != std::string_view::npos; at = page.find("<tr", at + 1)) {
    const std::size_t end = page.find('>', at);
    if (page.compare(end, 5, "><td>") != 0) continue;
    PageRow row;
    if (page.substr(at).starts_with(kMark))
      row.omitted = page.substr(at + kMark.size(), end - 1 - at - kMark.size());
    const std::size_t cell = page.find("<td>Add-", at) + 4;
    row.command = cellText(page.substr(cell, page.find("</td>", cell) - cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The lines of a file after its BOM, each of which must end in CRLF and hold no other CR or LF.
std::vector<std::string> crlfLines(std::string_view body) {
  EXPECT_TRUE(body.starts_with(kBom));
  body.remove_prefix(kBom.size());
  std::vector<std::string> lines;
  while (!body.empty()) {
    const auto end = body.find("\r\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "a last line without CRLF: " << body;
      break;
    }
    const std::string_view line = body.substr(0, end);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
    lines.emplace_back(line);
    body.remove_prefix(end + 2);
  }
  return lines;
}

TEST(Dhcp6Files, TheScriptHoldsEachCommandOnceAndNamesUnderivableClients) {
  PageClient client(dc1());
  for (const registry::payload& registration : std::vector<registry::payload>{
           {"PC1015", {"00-01-02"}, {7, 8}, {ip(172, 16, 10, 15), ip(172, 16, 10, 16)}},
           // registered again: the same two commands
           {"PC1015", {"00-01-02"}, {8, 7}, {ip(172, 16, 10, 16), ip(172, 16, 10, 15)}},
           {"pc1015", {"00-01-02"}, {7}, {ip(172, 16, 10, 17)}},  // another name and address
           {"PC1015", {"00-01-03", "00-01-02"}, {7}, {ip(172, 16, 10, 18)}},
           {"PC", {"aa"}, {5}},
           {"PC", {"aa"}, {5}},
       })
    ASSERT_TRUE(client.clients().add(registration));
  const auto reply = client.send({"GET", "/dhcp6.ps1"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("Content-Disposition"),
            "attachment; filename=\"dhcp6-reservierungen.ps1\"");
  EXPECT_EQ(reply.body,
            std::string(kBom) + "# 4 Reservierungsbefehle\r\n" +
                "# Keine IPv6-Adresse ableitbar, kein Befehl: Hostname \"PC\", DUID \"aa\", IAID "
                "5\r\n" +
                command("ac10:a0f", "00-01-02", "7", "PC1015.lan") + "\r\n" +
                command("ac10:a10", "00-01-02", "8", "PC1015.lan") + "\r\n" +
                command("ac10:a11", "00-01-02", "7", "pc1015.lan") + "\r\n" +
                command("ac10:a12", "00-01-03", "7", "PC1015.lan") + "\r\n");

  const auto csv = client.send({"POST", "/dhcp6.csv"});
  EXPECT_EQ(csv.status, 200u);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("Content-Disposition"), "attachment; filename=\"dhcp6-reservierungen.csv\"");
  const std::string row = "dc1," + std::string(kPrefix) + "," + std::string(kPrefix) + "ac10:a";
  EXPECT_EQ(csv.body, std::string(kBom) + std::string(kCsvHeader) + row +
                          "0f,00-01-02,7,PC1015.lan,Auto-reserved after rollout\r\n" + row +
                          "10,00-01-02,8,PC1015.lan,Auto-reserved after rollout\r\n" + row +
                          "11,00-01-02,7,pc1015.lan,Auto-reserved after rollout\r\n" + row +
                          "12,00-01-03,7,PC1015.lan,Auto-reserved after rollout\r\n");

  // Later views of the same registry take what the first found and send the same bytes; a
  // HEAD sends the same head.
  EXPECT_EQ(client.send({"GET", "/dhcp6.ps1"}).body, reply.body);
  EXPECT_EQ(client.send({"GET", "/dhcp6.csv"}).body, csv.body);
  // Its Date may name the next second.
  const auto undated = [](std::string head) {
    const auto date = head.find("\r\nDate: ");
    if (date != std::string::npos) head.erase(date, head.find("\r\n", date + 2) - date);
    return head;
  };
  EXPECT_EQ(undated(client.send({"HEAD", "/dhcp6.ps1"}).head), undated(reply.head));
  EXPECT_EQ(undated(client.send({"HEAD", "/dhcp6.csv"}).head), undated(csv.head));
  EXPECT_EQ(client.send({"HEAD", "/dhcp6.csv"}).body, "");
}

// The page marks each row the downloads leave out, with the reason, so that its unmarked
// command cells ("Alle kopieren") are the script's commands in the script's order, and the CSV's
// rows; each row left out over its address is a comment naming it in the script. Of rows that
// reserve one address, the latest registration's keeps it, within one registration the first
// IAID's; a repeat lends its registration to the row it repeats.
TEST(Dhcp6Files, ThePageMarksExactlyTheRowsTheDownloadsLeaveOut) {
  const std::uint32_t a = ip(172, 16, 1, 5);
  const std::uint32_t b = ip(172, 16, 1, 6);
  const struct {
    const char* what;
    std::vector<registry::payload> registrations;
    std::vector<std::string> marks;  // each row's, in page order
  } cases[] = {
      {"registered twice",
       {{"PC1015", {"00-01"}, {7, 8}, {a, b}}, {"PC1015", {"00-01"}, {8, 7}, {b, a}}},
       {"", "", "repeat", "repeat"}},
      {"an IAID sent twice", {{"PC1015", {"00-01"}, {7, 7, 8}, {a, a, b}}}, {"", "repeat", ""}},
      {"an IAID sent twice with two addresses", {{"PC1015", {"00-01"}, {7, 7}, {a, b}}}, {"", ""}},
      {"two adapters by the hostname rule", {{"PC1015", {"00-01"}, {7, 8}}}, {"", "conflict"}},
      {"the later registration's first IAID",
       {{"PC1015", {"00-01"}, {7, 8}}, {"PC1015", {"00-01"}, {8, 7}}},
       {"conflict", "", "repeat", "repeat"}},
      {"names equal but for case, interleaved: the repeat is the latest",
       {{"PC1015", {"00-01"}, {1}}, {"pc1015", {"00-01"}, {1}}, {"PC1015", {"00-01"}, {1}}},
       {"", "conflict", "repeat"}},
      {"another first DUID",
       {{"PC1015", {"00-01", "00-02"}, {1}}, {"PC1015", {"00-02", "00-01"}, {1}}},
       {"conflict", ""}},
      {"a changed adapter",
       {{"PC0105", {"00-01"}, {7}, {a}}, {"PC0105", {"00-02"}, {9}, {a}}},
       {"conflict", ""}},
      {"three PCs, one address, the newest sorted between",
       {{"PC-A", {"00-01"}, {1}, {a}},
        {"PC-C", {"00-02"}, {1}, {a}},
        {"PC-B", {"00-03"}, {1}, {a}}},
       {"conflict", "", "conflict"}},
      {"a sent address that a hostname gives too",
       {{"PC1015", {"00-01"}, {1}}, {"LAB-7", {"00-02"}, {2}, {ip(172, 16, 10, 15)}}},
       {"", "conflict"}},
      {"a sent address equal to the hostname's: the same command",
       {{"PC1015", {"00-01"}, {1}}, {"PC1015", {"00-01"}, {1}, {ip(172, 16, 10, 15)}}},
       {"", "repeat"}},
      {"addresses for some IAIDs only",
       {{"PC1015", {"00-01"}, {1, 2, 3}, {a}}, {"PC2020", {"00-02"}, {4}, {b}}},
       {"", "", "conflict", ""}},
      {"no address",
       {{"PC0105", {"00-01"}, {1, 2}}, {"PC", {"00-01"}, {1}}, {"PC100200", {}, {3}}},
       {"no-ipv6", "no-ipv6", "no-ipv6", "no-ipv6"}},
      {"no address, registered twice",
       {{"PC0105", {"00-01"}, {1}}, {"PC0105", {"00-01"}, {1}}},
       {"no-ipv6", "repeat"}},
      {"no DUID, registered twice", {{"PC1015", {}, {1}}, {"PC1015", {}, {1}}}, {"", "repeat"}},
      {"controls built with [char]",
       {{"\bC1015", {"00-01\u202e"}, {1}},
        {"\bC1015", {"00-01\u202e"}, {1}},
        {"\bC1015\x1b", {"00-01"}, {1}}},
       {"", "repeat", "no-ipv6"}},
      {"markup, quotes and comment ends",
       {{"'&1015", {"\"<b>x"}, {9}}, {"#>1015", {"#>"}, {3}}, {"'&1015", {"\"<b>x"}, {9}}},
       {"conflict", "", "repeat"}},
  };
  for (const auto& c : cases) {
    PageClient client(dc1());
    for (const registry::payload& registration : c.registrations)
      ASSERT_TRUE(client.clients().add(registry::payload(registration)));
    const std::string page = client.send({"GET", "/dhcp6"}).body;
    std::vector<std::string> marks;
    std::vector<std::string> kept;
    for (const PageRow& row : pageRows(page)) {
      marks.push_back(row.omitted);
      if (row.omitted.empty()) kept.push_back(row.command);
    }
    EXPECT_EQ(marks, c.marks) << c.what;
    const auto lost = std::count(marks.begin(), marks.end(), "conflict");
    const std::string count = "<p id=\"conflicts\">Ausgelassen: " + std::to_string(lost) +
                              " Adresse schon vergeben</p>\n<table>";
    EXPECT_EQ(page.find(count) != std::string::npos, lost > 0) << c.what;
    EXPECT_EQ(page.find("id=\"conflicts\"") != std::string::npos, lost > 0) << c.what;

    std::vector<std::string> commands;
    std::size_t underivable = 0;
    std::size_t taken = 0;
    const auto lines = crlfLines(client.send({"GET", "/dhcp6.ps1"}).body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "# " + std::to_string(kept.size()) +
                            (kept.size() == 1 ? " Reservierungsbefehl" : " Reservierungsbefehle"));
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].starts_with("# Keine IPv6-Adresse")) {
        ++underivable;
      } else if (lines[i].starts_with("# Adresse ")) {
        ++taken;
      } else {
        commands.push_back(lines[i]);
      }
    }
    EXPECT_EQ(commands, kept) << c.what;
    EXPECT_EQ(underivable, std::size_t(std::count(marks.begin(), marks.end(), "no-ipv6")))
        << c.what;
    EXPECT_EQ(taken, std::size_t(lost)) << c.what;
    // The CSV keeps the script's commands, but for rows holding controls it cannot show.
    const auto csv = crlfLines(client.send({"GET", "/dhcp6.csv"}).body);
    std::set<std::string> addresses;
    for (std::size_t i = 1; i < csv.size(); ++i) {
      const std::size_t from = csv[i].find(',', csv[i].find(',') + 1) + 1;
      const std::string address = csv[i].substr(from, csv[i].find(',', from) - from);
      EXPECT_TRUE(addresses.insert(address).second) << c.what << ": " << csv[i];
    }
    EXPECT_LE(csv.size() - 1, kept.size()) << c.what;
  }
}

// Client text named in a comment line, for a row without an address or one whose address
// another row keeps.
TEST(Dhcp6Files, ClientTextInACommentCannotEndItOrItsLine) {
  const struct {
    std::string hostname;
    std::string shown;
  } cases[] = {
      {"x\"y'z", "x\"y'z"},
      {"<# x #> y", "<# x \\x23> y"},
      {"##>", "#\\x23>"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[2J\x07\x7f"s, "\\x1b[2J\\x07\\x7f"},
      {"\0x"s, "\\x00x"},
      {"a\u0085b\u2028c", "a\\u0085b\\u2028c"},
      {"a\u202eb\u2066c", "a\\u202eb\\u2066c"},
  };
  for (const auto& c : cases) {
    PageClient client(dc1());
    ASSERT_TRUE(client.clients().add({c.hostname, {c.hostname}, {1}}));
    EXPECT_EQ(client.send({"GET", "/dhcp6.ps1"}).body,
              std::string(kBom) +
                  "# 0 Reservierungsbefehle\r\n"
                  "# Keine IPv6-Adresse ableitbar, kein Befehl: Hostname \"" +
                  c.shown + "\", DUID \"" + c.shown + "\", IAID 1\r\n")
        << c.shown;
    EXPECT_EQ(client.send({"GET", "/dhcp6.csv"}).body, std::string(kBom) + std::string(kCsvHeader))
        << c.shown;

    // A row whose address a later registration keeps names both rows just as safely.
    PageClient taken(dc1());
    ASSERT_TRUE(taken.clients().add({c.hostname, {c.hostname}, {1}, {ip(10, 0, 0, 1)}}));
    ASSERT_TRUE(taken.clients().add({c.hostname, {c.hostname}, {2}, {ip(10, 0, 0, 1)}}));
    const auto lines = crlfLines(taken.send({"GET", "/dhcp6.ps1"}).body);
    ASSERT_EQ(lines.size(), 3u) << c.shown;
    EXPECT_EQ(lines[1], "# Adresse " + std::string(kPrefix) +
                            "a00:1 schon vergeben, kein Befehl: Hostname \"" + c.shown +
                            "\", DUID \"" + c.shown + "\", IAID 1; die Adresse erhält Hostname \"" +
                            c.shown + "\", DUID \"" + c.shown + "\", IAID 2")
        << c.shown;
  }
}

// Hostnames whose first two characters are anything give an address, so these reach commands
// and CSV fields. A row with a character that would act on a terminal showing the file, or turn
// how its line reads, has no CSV line (empty fields below); the script still holds its command.
TEST(Dhcp6Files, HostileClientTextIsQuotedInTheScriptAndTheCsv) {
  const struct {
    std::string hostname;
    std::string duid;
    std::string nameField;
    std::string duidField;
  } cases[] = {
      {"PC1015", "\x1b]0;pwned\x07\x1b[2J\u202e11-00", "", ""},
      {"\x1b[1015", "00-01", "", ""},
      {"\u202eX1015", "00-01", "", ""},
      {"PC1015", "\u2066x", "", ""},
      {"\u0085x1015", "00", "", ""},
      {"\u2028\u20291015", "\u061c\u200e\u200f\u202a\u2069", "", ""},
      {"\0\x7f"
       "1015"s,
       "00", "", ""},
      {"\tA1015", "00", "", ""},
      {"ää1015", "ß", "ää1015.lan", "ß"},
      {"\"'1015", "a\"b", "\"\"\"'1015.lan\"", "\"a\"\"b\""},
      {"#>1015", "#>", "#>1015.lan", "#>"},
      {"a,1015", "00,01", "\"a,1015.lan\"", "\"00,01\""},
      {"\r\n1015", "0\r\n1", "\"'\r\n1015.lan\"", "\"0\r\n1\""},
      {"=A1015", "=1+1", "'=A1015.lan", "'=1+1"},
      {"+A1015", "+1", "'+A1015.lan", "'+1"},
      {"-A1015", "-1", "'-A1015.lan", "'-1"},
      {"@A1015", "@x", "'@A1015.lan", "'@x"},
      {"\rA1015", "\rx", "\"'\rA1015.lan\"", "\"'\rx\""},
  };
  PageClient all(dc1());
  std::uint32_t address = ip(10, 0, 0, 1);
  for (const auto& c : cases) {
    PageClient client(dc1());
    ASSERT_TRUE(client.clients().add({c.hostname, {c.duid}, {3}}));
    ASSERT_TRUE(all.clients().add({c.hostname, {c.duid}, {3}, {address++}}));
    const auto csv = client.send({"GET", "/dhcp6.csv"}).body;
    const std::string row = c.nameField.empty()
                                ? ""
                                : "dc1," + std::string(kPrefix) + "," + std::string(kPrefix) +
                                      "ac10:a0f," + c.duidField + ",3," + c.nameField +
                                      ",Auto-reserved after rollout\r\n";
    EXPECT_EQ(csv, std::string(kBom) + std::string(kCsvHeader) + row) << c.hostname;
  }
  // Each line of the script is the text of a command cell of the page, in the page's order.
  const auto lines = crlfLines(all.send({"GET", "/dhcp6.ps1"}).body);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "# " + std::to_string(std::size(cases)) + " Reservierungsbefehle");
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            commandCells(all.send({"GET", "/dhcp6"}).body));
}

// Without DHCP_SERVER the cmdlet acts on the computer it runs on: the command has no
// -ComputerName, whose empty argument PowerShell would refuse, and the CSV no such column.
TEST(Dhcp6Files, WithoutAServerTheCommandsNameNone) {
  settings::Settings settings = dc1();
  settings.dhcpServer.clear();
  PageClient client(settings);
  ASSERT_TRUE(client.clients().add({"PC1015", {"00-01"}, {7}}));
  const std::string expected = "Add-DhcpServerv6Reservation -Prefix " + std::string(kPrefix) +
                               " -IPAddress " + std::string(kPrefix) +
                               "ac10:a0f -ClientDuid 00-01 -Iaid 7 -Name PC1015.lan -Description "
                               "\"Auto-reserved after rollout\"";
  EXPECT_EQ(commandCells(client.send({"GET", "/dhcp6"}).body), std::vector<std::string>{expected});
  EXPECT_EQ(crlfLines(client.send({"GET", "/dhcp6.ps1"}).body),
            (std::vector<std::string>{"# 1 Reservierungsbefehl", expected}));
  EXPECT_EQ(
      crlfLines(client.send({"GET", "/dhcp6.csv"}).body),
      (std::vector<std::string>{"Prefix,IPAddress,ClientDuid,Iaid,Name,Description",
                                std::string(kPrefix) + "," + std::string(kPrefix) +
                                    "ac10:a0f,00-01,7,PC1015.lan,Auto-reserved after rollout"}));
}

// Many clients give files larger than one flush, each kept once and sent from where it lies, so
// no response copies it into a buffer of its own: the script's lines are still the page's
// commands, each client's repeat left out.
TEST(Dhcp6Files, LargeFilesAreSentFromTheKeptBody) {
  PageClient client(dc1());
  for (int i = 0; i < 3000; ++i) {
    // Names that give addresses: the third octet's two digits, then the fourth octet.
    // An address per client and IAID value, so that the IAID 7 pc107 sends twice is a repeat.
    const auto address = [i](std::uint32_t iaid) {
      return ip(10, 0, 0, 0) + 2 * static_cast<std::uint32_t>(i) + (iaid == 7 ? 1 : 0);
    };
    const auto first = static_cast<std::uint32_t>(i);
    const registry::payload registration{
        (i % 2 ? "pc" : "PC") + std::to_string(10 + i / 250) + std::to_string(i % 250),
        {"00-01-" + std::to_string(i)},
        {first, 7},
        {address(first), address(7)}};
    ASSERT_TRUE(client.clients().add(registration));
    if (i % 3 == 0) {
      ASSERT_TRUE(client.clients().add(registration));
    }
  }
  const auto page = commandCells(client.send({"GET", "/dhcp6"}).body);
  std::vector<std::string> once;
  std::set<std::string> seen;
  for (const std::string& cell : page)
    if (seen.insert(cell).second) once.push_back(cell);
  // pc107 sent IAID 7 twice.
  ASSERT_EQ(once.size(), 5999u);

  for (int view = 0; view < 2; ++view) {
    const auto script = client.send({"GET", "/dhcp6.ps1"});
    EXPECT_GT(script.body.size(), 2 * kLimits.http.flushThreshold);
    EXPECT_LE(script.bodyCapacity, page_testing::kResponseHeldMax);
    EXPECT_EQ(script.header("Content-Length"), std::to_string(script.body.size()));
    const auto lines = crlfLines(script.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "# 5999 Reservierungsbefehle");
    EXPECT_TRUE(std::vector<std::string>(lines.begin() + 1, lines.end()) == once);

    const auto csv = client.send({"GET", "/dhcp6.csv"});
    EXPECT_LE(csv.bodyCapacity, page_testing::kResponseHeldMax);
    EXPECT_EQ(crlfLines(csv.body).size(), 1 + once.size());
  }
}

// Views that arrive together on a new registry await the one build of it, and all send the
// same file.
TEST(Dhcp6Files, ViewsArrivingTogetherSendTheSameFile) {
  PageClient client(dc1());
  for (int i = 0; i < 3000; ++i)
    ASSERT_TRUE(client.clients().add({"PC10" + std::to_string(i % 100),
                                      {"00-01"},
                                      {1, 2},
                                      {ip(10, 0, 1, i % 100), ip(10, 0, 2, i % 100)}}));
  std::vector<std::string> bodies(4);
  {
    std::vector<std::jthread> views;
    for (std::string& body : bodies)
      views.emplace_back([&client, &body] { body = client.send({"GET", "/dhcp6.ps1"}).body; });
  }
  EXPECT_TRUE(bodies[0].find("# 200 Reservierungsbefehle\r\n") == kBom.size())
      << bodies[0].substr(0, 60);
  for (const std::string& body : bodies) EXPECT_TRUE(body == bodies[0]);
}

// A HEAD, also the first view of its registry, says what its GET would: streamed or of which
// length. Clients without an address make the script long and leave the CSV short.
TEST(Dhcp6Files, AHeadSendsTheHeadOfItsGet) {
  const struct {
    const char* what;
    std::string (*hostname)(int);
  } registries[] = {
      {"addresses",
       [](int i) { return "PC" + std::to_string(10 + i / 250) + std::to_string(i % 250); }},
      {"no addresses", [](int i) { return "PC-" + std::to_string(i); }},
  };
  for (const auto& registry : registries) {
    for (const char* path : {"/dhcp6.ps1", "/dhcp6.csv"}) {
      PageClient client(dc1());
      for (int i = 0; i < 3000; ++i)
        ASSERT_TRUE(client.clients().add({registry.hostname(i), {"00-01"}, {1}}));
      const auto head = client.send({"HEAD", path});
      const auto get = client.send({"GET", path});
      EXPECT_EQ(head.body, "");
      EXPECT_EQ(head.header("Transfer-Encoding"), get.header("Transfer-Encoding"))
          << registry.what << " " << path;
      EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"))
          << registry.what << " " << path;
      EXPECT_EQ(head.header("Content-Disposition"), get.header("Content-Disposition"));
    }
  }
}

}  // namespace
}  // namespace mapper::dhcp6
