#include "e2e/mapper_process.hpp"

#include <gtest/gtest.h>

namespace mapper::e2e {
namespace {

TEST(E2eStartup, PrintsTheSettingsLineAndLogsTheStartLine) {
  const std::string kDns1 = "fd12:3456:789A:BCDE::ac10:a";
  const std::string kDns2 = "fd12:3456:789A:BCDE::ac10:b";
  const struct {
    std::map<std::string, std::string> env;
    std::string settingsLine, startLine;
  } cases[] = {
      {{},
       "fd12:3456:789A:BCDE:: " + kDns1 + " " + kDns2 + " 172.16.0.0   1024\n",
       "Server läuft auf http://localhost:8080  (Präfix fd12:3456:789A:BCDE::, DNS1 " + kDns1 +
           ", DNS2 " + kDns2 + ", Limit 1024)\n"},
      {{{"ULA_PREFIX", "fd00:1:2:3"}},
       "fd00:1:2:3:: " + kDns1 + " " + kDns2 + " 172.16.0.0   1024\n",
       "Server läuft auf http://localhost:8080  (Präfix fd00:1:2:3::, DNS1 " + kDns1 + ", DNS2 " +
           kDns2 + ", Limit 1024)\n"},
      {{{"ULA_PREFIX", "fd00::"},
        {"DNS1", "fd00::53"},
        {"DNS2", ""},
        {"FORM_DEFAULT_IP", ""},
        {"DHCP_SERVER", "dc1"},
        {"DHCP_SCOPE", "10.0.0.0"},
        {"RANGE_LIMIT", "+0500"},
        {"REGISTER_TOKEN", "t0ken-never-shown"}},
       "fd00:: fd00::53 " + kDns2 + " 172.16.0.0 dc1 10.0.0.0 500\n",
       "Server läuft auf http://localhost:8080  (Präfix fd00::, DNS1 fd00::53, DNS2 " + kDns2 +
           ", Limit 500)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settingsLine);
    MapperProcess mapper(c.env);
    // Once serving, a line names the setting the range page's commands need and lack.
    const bool scoped = c.env.contains("DHCP_SCOPE");
    ASSERT_TRUE(mapper.readLines(1, scoped ? 1 : 2)) << mapper.err();
    EXPECT_EQ(mapper.out(), c.settingsLine);
    const std::string err = mapper.err();
    const std::size_t second = err.find('\n') + 1;
    EXPECT_EQ(withoutStamp(err.substr(0, second)), c.startLine) << err;
    if (scoped) {
      EXPECT_EQ(second, err.size()) << err;
    } else {
      EXPECT_EQ(withoutStamp(err.substr(second)),
                "Nicht gesetzt, aber für die netsh-Befehle der Bereichsseite nötig: DHCP_SCOPE\n")
          << err;
    }
    // Serving: the page answers, and nothing more reached either stream.
    EXPECT_EQ(httpGet("/").status, 200);
    EXPECT_EQ(mapper.out(), c.settingsLine);
    EXPECT_EQ(mapper.err(), err);
    EXPECT_EQ(mapper.err().find("t0ken"), std::string::npos);
  }
}

// A list of trusted proxies read wrongly would let another host name the clients, so it stops
// the start; an expiry without the file it applies to says it does nothing.
TEST(E2eStartup, SettingsThatChangeWhoIsTrustedOrDoNothingAreNamed) {
  for (const char* proxies : {"127.0.0.1,", "localhost", "10.0.0.0/33"}) {
    SCOPED_TRACE(proxies);
    MapperProcess mapper(std::map<std::string, std::string>{{"TRUSTED_PROXIES", proxies}});
    EXPECT_EQ(mapper.waitExit(), 1);
    EXPECT_EQ(withoutStamp(mapper.err()),
              "TRUSTED_PROXIES \"" + std::string(proxies) +
                  "\": erwartet werden Adressen oder CIDR-Blöcke, durch Kommas getrennt, oder "
                  "nichts\n");
  }
  MapperProcess mapper(std::map<std::string, std::string>{{"REGISTRY_EXPIRE_DAYS", "90"},
                                                          {"TRUSTED_PROXIES", "127.0.0.1, ::1"}});
  ASSERT_TRUE(mapper.readLines(1, 2)) << mapper.err();
  EXPECT_EQ(withoutStamp(mapper.err().substr(0, mapper.err().find('\n') + 1)),
            "REGISTRY_EXPIRE_DAYS ohne REGISTRY_DB hat keine Wirkung: Registrierungen im Speicher "
            "verfallen nicht\n");
  EXPECT_EQ(httpGet("/").status, 200);
}

TEST(E2eStartup, ExitsWithOneAndOneLogLineWhenThePortIsTaken) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  // Connections of earlier tests may linger in TIME_WAIT on the port; only a listener counts.
  const int on = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << "port 8080 is busy before the test: " << std::strerror(errno);
  ASSERT_EQ(::listen(holder, 1), 0);

  MapperProcess mapper({});
  EXPECT_EQ(mapper.waitExit(), 1);
  ::close(holder);

  // No start line: it names the socket served, and there is none.
  EXPECT_EQ(withoutStamp(mapper.err()), "listen tcp :8080: bind: address already in use\n")
      << mapper.err();
  EXPECT_EQ(std::count(mapper.out().begin(), mapper.out().end(), '\n'), 1);
}

}  // namespace
}  // namespace mapper::e2e
