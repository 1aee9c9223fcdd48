/*
 * Exercises the /range page from the posted form to the finished HTML: the table with one netsh
 * reservation command per address, the echoed input, the error paragraph, refused methods and
 * streamed output. The tests give a PageClient their settings, send Calls through the route's
 * handler and compare the reply with exact markup, so a change in wording, spacing or escaping
 * shows up here. Input the page rejects still answers with status 200 and an error under the form,
 * while a method it does not allow gets 405.
 */
#include "page_client.hpp"
#include "web/form.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mapper::web {
namespace {

using page_testing::Call;
using page_testing::PageClient;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// Sets the four DHCP values that appear in the commands; the rest, such as the IPv6 prefix and the
// range limit, keep their defaults.
settings::Settings dhcpSettings(std::string prefix) {
  settings::Settings settings = page_testing::defaultSettings();
  settings.dhcpServer = "srv1";
  settings.dhcpScope = "172.16.0.0";
  settings.dhcpDomain = "lan";
  settings.dhcpNamePrefix = std::move(prefix);
  return settings;
}

// Returns a value, so it can use EXPECT but not ASSERT, which needs a void function. After a
// failed check the caller still gets the body and goes on.
std::string postRange(PageClient& client, std::string_view body) {
  auto reply = client.send({"POST", "/range", {}, kForm, body});
  EXPECT_EQ(reply.status, 200u) << body;
  EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
  return reply.body;
}

// Moves on by one character after a hit, so overlapping matches count too: "aa" is found twice in
// "aaa". The row tag counted below cannot overlap itself.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(WebRangePage, WritesOneRowWithTheReservationCommandPerAddress) {
  PageClient client(dhcpSettings("PC"));
  auto body = postRange(client, "start=172.16.1.5&end=172.16.1.6");
  // The copy line right above the table; it reads the command cells, so rows carry nothing for it.
  EXPECT_NE(body.find("</script>\n<p><button type=\"button\" id=\"allBtn\" "
                      "onclick=\"copyAll('td:nth-child(3)')\">Alle kopieren</button></p>\n"
                      "<table>\n<tr><th>IPv4</th><th>IPv6</th><th>DHCP-IPv4</th><th>DHCP-IPv6</th>"
                      "</tr>\n<tr><td>172.16.1.5</td><td>fd12:3456:789A:BCDE::ac10:105</td>"
                      "<td>netsh DHCP Server srv1 Scope 172.16.0.0 Add reservedip 172.16.1.5 "
                      "\"PC0105.lan\" \"\" \"DHCP\"</td><td>---</td></tr>\n"
                      "<tr><td>172.16.1.6</td><td>fd12:3456:789A:BCDE::ac10:106</td>"
                      "<td>netsh DHCP Server srv1 Scope 172.16.0.0 Add reservedip 172.16.1.6 "
                      "\"PC0106.lan\" \"\" \"DHCP\"</td><td>---</td></tr>\n</table>"),
            std::string::npos)
      << body;
  // The form above the table keeps the values that were posted.
  EXPECT_NE(body.find("value=\"172.16.1.5\""), std::string::npos);
  EXPECT_NE(body.find("value=\"172.16.1.6\""), std::string::npos);
  EXPECT_EQ(body.find("Fehler"), std::string::npos);

  // A configured IPv6 prefix holding markup is escaped in the IPv6 cell.
  settings::Settings marked = page_testing::defaultSettings();
  marked.ulaPrefix = "fd<i>&\"::";
  PageClient markedClient(marked);
  EXPECT_NE(postRange(markedClient, "start=172.16.1.255&end=172.16.2.0")
                .find("<tr><td>172.16.1.255</td><td>fd&lt;i&gt;&amp;&#34;::ac10:1ff</td>"
                      "<td>netsh DHCP Server  Scope  Add reservedip 172.16.1.255 \"01255.\" \"\" "
                      "\"DHCP\"</td><td>---</td></tr>\n<tr><td>172.16.2.0</td>"
                      "<td>fd&lt;i&gt;&amp;&#34;::ac10:200</td>"),
            std::string::npos);

  // Empty settings leave their places empty, and the page names the one the commands cannot
  // run without above the table; with it set, nothing stands there.
  PageClient bare;
  const std::string bareBody = postRange(bare, "start=172.16.1.5&end=172.16.1.5");
  EXPECT_NE(bareBody.find("<td>netsh DHCP Server  Scope  Add reservedip 172.16.1.5 \"0105.\" "
                          "\"\" \"DHCP\"</td>"),
            std::string::npos);
  // Server, domain and name prefix are empty as well, yet the notice names just the scope. It
  // stands between the script and the copy button.
  EXPECT_NE(bareBody.find("</script>\n<p id=\"missing-settings\">Nicht gesetzt, aber für die "
                          "netsh-Befehle nötig: DHCP_SCOPE</p>\n<p><button"),
            std::string::npos)
      << bareBody;
  EXPECT_EQ(body.find("missing-settings"), std::string::npos);
  // The scope is unset here too, but a GET writes no commands, so there is nothing to warn about.
  EXPECT_EQ(bare.send({"GET", "/range"}).body.find("missing-settings"), std::string::npos);
}

// Each octet is padded to at least two digits but never cut: 1.5 gives 0105, 5.123 gives 05123 and
// 100.200 gives 100200. An IPv4-mapped IPv6 address is accepted and named like the IPv4 address
// inside it.
TEST(WebRangePage, BuildsHostNamesFromThePrefixAndTheLastTwoOctets) {
  const struct {
    std::string prefix, address, cell;
  } cases[] = {
      {"PC", "172.16.1.5", "\"PC0105.lan\""},
      {"PC", "172.16.10.15", "\"PC1015.lan\""},
      {"PC", "172.16.100.200", "\"PC100200.lan\""},
      {"PC", "172.16.0.0", "\"PC0000.lan\""},
      {"PC", "172.16.5.123", "\"PC05123.lan\""},
      {"", "172.16.1.5", "\"0105.lan\""},
      {"PC", "::ffff:172.16.1.5", "\"PC0105.lan\""},
      // A prefix holding markup is escaped, and only once.
      {"<b>&\"", "172.16.1.5", "\"&lt;b&gt;&amp;&#34;0105.lan\""},
  };
  for (const auto& c : cases) {
    // The prefix is part of the settings a client is built with, so each case needs its own
    // client.
    PageClient client(dhcpSettings(c.prefix));
    // Start and end are both included, so equal ones give a single row.
    auto body = postRange(client, "start=" + c.address + "&end=" + c.address);
    // The cell text brings its own quotes and the search runs on to the end of the cell, so a
    // stray character before or after the name fails the match.
    EXPECT_NE(body.find(c.cell + " \"\" \"DHCP\"</td>"), std::string::npos)
        << c.prefix << " " << c.address << "\n"
        << body;
  }
}

TEST(WebRangePage, ShowsTheEmptyFormOrTheErrorUnderTheForm) {
  // Builds the whole input element as the page must write it; the value has to be passed already
  // escaped.
  const auto input = [](std::string_view name, std::string_view placeholder,
                        std::string_view value) {
    return "<input type=\"text\" name=\"" + std::string(name) + "\" placeholder=\"" +
           std::string(placeholder) + "\" value=\"" + std::string(value) + "\" required>";
  };
  const struct {
    Call call;
    std::string start, end, error;  // error: the paragraph's text after "Fehler: "
  } cases[] = {
      {{"GET", "/range", "start=1.2.3.4"}, "", "", ""},
      {{"POST", "/range", {}, kForm, "start=10.0.0.5&end=10.0.0.4"},
       "10.0.0.5",
       "10.0.0.4",
       "start darf nicht größer als ende sein"},
      {{"POST", "/range", {}, kForm, "start=10.0.0.0&end=10.0.4.0"},
       "10.0.0.0",
       "10.0.4.0",
       "bereich zu groß (1025 &gt; 1024)"},
      {{"POST", "/range", {}, kForm, "start=%3Ci%3E&end="},
       "&lt;i&gt;",
       "",
       "start oder ende ist keine gültige ipv4-adresse"},
      {{"POST", "/range", "start=1.2.3.4", kForm, "end=1.2.3.4;"}, "", "", "Ungültiges Formular"},
  };
  PageClient client(dhcpSettings("PC"));
  for (const auto& c : cases) {
    auto reply = client.send(c.call);
    const std::string label = std::string(c.call.method) + " " + std::string(c.call.body);
    EXPECT_EQ(reply.status, 200u) << label;
    const auto& body = reply.body;
    EXPECT_NE(body.find("<title>IPv4-Range → IPv6</title>"), std::string::npos) << label;
    EXPECT_NE(body.find(input("start", "Start-IPv4", c.start)), std::string::npos) << label;
    EXPECT_NE(body.find(input("end", "End-IPv4", c.end)), std::string::npos) << label;
    // Without results neither the table nor the copy script is written.
    EXPECT_EQ(body.find("<table>"), std::string::npos) << label;
    EXPECT_EQ(body.find("<script>"), std::string::npos) << label;
    if (c.error.empty()) {
      EXPECT_EQ(body.find("Fehler"), std::string::npos) << label;
    } else {
      // The error text is compared as HTML, which is why the case above spells ">" as "&gt;".
      EXPECT_NE(body.find("<p style=\"color: #b00\">Fehler: " + c.error + "</p>"),
                std::string::npos)
          << label << "\n"
          << body;
    }
  }
}

// Methods are matched by case, so "get" and "post" are refused although GET and POST are allowed.
// HEAD is refused as well.
TEST(WebRangePage, AnswersOtherMethodsWith405NamingTheAllowedOnes) {
  PageClient client;
  for (std::string_view method : {"PUT", "HEAD", "DELETE", "OPTIONS", "get", "post", "head"}) {
    auto reply = client.send({method, "/range", {}, kForm, "start=10.0.0.1&end=10.0.0.2"});
    EXPECT_EQ(reply.status, 405u) << method;
    EXPECT_EQ(reply.header("Allow"), "GET, POST") << method;
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8") << method;
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff") << method;
    // HEAD gets the same status and headers but no body; the lower-case "head" is just an unknown
    // method and gets the text.
    EXPECT_EQ(reply.body, method == "HEAD" ? "" : "Method not allowed\n") << method;
  }
}

TEST(WebRangePage, StreamsATableLargerThanTheBuffer) {
  settings::Settings settings = dhcpSettings("PC");
  // Exactly the number of addresses asked for below, so this also shows that a range as large as
  // the limit passes.
  settings.rangeLimit = 5000;
  PageClient client(settings);
  // 10.0.0.0 + 4999 = 10.0.19.135
  auto reply = client.send({"POST", "/range", {}, kForm, "start=10.0.0.0&end=10.0.19.135"});
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.chunked);
  // More than one chunk shows that part of the page was sent before it was complete.
  EXPECT_GT(reply.chunks, 1u);
  // The header row uses th cells, so this counts address rows alone.
  EXPECT_EQ(count(reply.body, "<tr><td>"), 5000u);
  EXPECT_NE(
      reply.body.find("</tr>\n<tr><td>10.0.0.0</td><td>fd12:3456:789A:BCDE::a00:0</td>"
                      "<td>netsh DHCP Server srv1 Scope 172.16.0.0 Add reservedip 10.0.0.0 "
                      "\"PC0000.lan\" \"\" \"DHCP\"</td><td>---</td></tr>\n<tr><td>10.0.0.1<"),
      std::string::npos);
  // The offset 4999 is 19 * 256 + 135, or 1387 in hex, which gives both the last IPv4 address and
  // the end of its IPv6 one. The closing table tag right after it shows that no row follows.
  EXPECT_NE(
      reply.body.find("<tr><td>10.0.19.135</td><td>fd12:3456:789A:BCDE::a00:1387</td>"
                      "<td>netsh DHCP Server srv1 Scope 172.16.0.0 Add reservedip 10.0.19.135 "
                      "\"PC19135.lan\" \"\" \"DHCP\"</td><td>---</td></tr>\n</table>"),
      std::string::npos);
  EXPECT_TRUE(reply.body.ends_with("</body>\n</html>\n"));
}

// Start and end as long as the form allows, in turns of a quote, a NUL, "<", "é", "&" and "+",
// each shown escaped in its input field.
TEST(WebRangePage, StreamsEchoedAddressesOfAnySizeInBoundedPieces) {
  // 13 bytes as sent. "&" and "+" are percent-encoded because bare ones would end the value or
  // turn into a space.
  constexpr std::string_view kTurn = "\"%00<\xC3\xA9%26%2B";
  // The same turn as the page must show it, 24 bytes long: the NUL becomes U+FFFD, "é" stays as it
  // is and the other four become character references.
  constexpr std::string_view kShown = "&#34;\xEF\xBF\xBD&lt;\xC3\xA9&amp;&#43;";
  std::string value, echoed;
  // Leaving out four turns frees at least 52 bytes of the limit, enough for the 19 bytes of names,
  // separator and the other address in each case.
  for (std::size_t turns = kLimits.bodies.form / kTurn.size() - 4; turns > 0; --turns) {
    value.append(kTurn);
    echoed.append(kShown);
  }
  const std::string marker(page_testing::kMarker);
  // The two bodies of a case differ only in the echoed value, and neither value is an IPv4
  // address. Both pages therefore carry the same error and can be compared in full once the marker
  // is replaced.
  const struct {
    std::string marked, large;
  } cases[] = {
      {"start=" + marker + "&end=10.0.0.1", "start=" + value + "&end=10.0.0.1"},
      {"start=10.0.0.1&end=" + marker, "start=10.0.0.1&end=" + value},
  };
  PageClient client(dhcpSettings("PC"));
  for (const auto& c : cases)
    page_testing::expectLongEcho(client, {"POST", "/range", {}, kForm, c.marked},
                                 {"POST", "/range", {}, kForm, c.large}, echoed);
}

}  // namespace
}  // namespace mapper::web
