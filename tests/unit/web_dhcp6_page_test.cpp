#include "web_page_client.hpp"

#include <gtest/gtest.h>

#include <string>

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
  EXPECT_NE(reply.body.find(std::string(kHeader) + "</table>"), std::string::npos);
}

TEST(WebDhcp6Page, WritesOneRowWithTheCommandPerIaid) {
  Settings settings = testing::defaultSettings();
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
  EXPECT_EQ(body.find("<b>"), std::string::npos);
  EXPECT_EQ(body.find("<i>"), std::string::npos);
}

}  // namespace
}  // namespace mapper::web
