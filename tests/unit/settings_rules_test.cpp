/*
 * Checks how configuration text becomes settings, with no use of the real process environment. The
 * first tests feed single strings to the prefix, range limit and expiry parsers and compare each
 * result with a table. The later ones build a fake lookup from a map, pass it to readSettings and
 * check both the resulting fields and the one-line summary made by settingsLine. Nothing is shared
 * between tests, so they can run in any order.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace mapper {
namespace {

// An environment made of the given variables only; every other variable is unset.
settings::EnvLookup environment(const std::map<std::string, std::string>& vars) {
  // The lambda owns a copy of the map, so a temporary map may be passed in. The returned pointer
  // refers to a string inside that copy and is good only while the lambda holding it lives.
  return [vars](const char* key) -> const char* {
    auto it = vars.find(key);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// The ending decides what is added: "fd00:1:2:3" gains two colons, "fd00:1:2:3:" gains one and
// "fd00::" gains none. The text is not validated and its letter case is kept.
TEST(SettingsPrefix, EndsInDoubleColonAndKeepsEverythingElse) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"fd00:1:2:3", "fd00:1:2:3::"},
      {"fd00:1:2:3:", "fd00:1:2:3::"},
      {"fd00::", "fd00::"},
      {"fd00::1", "fd00::1::"},
      {"FD00:ABCD", "FD00:ABCD::"},
      {"not a prefix", "not a prefix::"},
      {":", "::"},
      {"::", "::"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::normaliseUlaPrefix(c.in), c.out) << c.in;
}

// Input that is not accepted gives the default 1024 instead of an error. One leading plus and
// leading zeros are allowed, so "+0500" gives 500. INT64_MAX is still taken, but one more falls
// back to 1024 instead of wrapping or being clamped.
TEST(SettingsRangeLimit, OnlyPositiveSignedDecimalsAreTaken) {
  const struct {
    std::string in;
    std::int64_t out;
  } cases[] = {
      {"5000", 5000},
      {"+0500", 500},
      {"1", 1},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"0", 1024},
      {"-5", 1024},
      {"+0", 1024},
      {"-0", 1024},
      {"abc", 1024},
      {"1e3", 1024},
      {"1_000", 1024},
      {"1.5", 1024},
      {" 5", 1024},
      {"5 ", 1024},
      {"", 1024},
      {"+", 1024},
      {"-", 1024},
      {"++5", 1024},
      {"+-5", 1024},
      {"0x10", 1024},
      {"9223372036854775808", 1024},
      {"-9223372036854775809", 1024},
      {"99999999999999999999999", 1024},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings::parseRangeLimit(c.in), c.out) << '"' << c.in << '"';
}

// A wrong expiry deletes registrations, so only plain whole days are taken; 0 means never.
TEST(SettingsExpireDays, OnlyPlainDaysFromOneToAHundredYears) {
  // An empty optional means the text was refused, which differs from the 0 that empty text gives.
  // A written "0" is refused too. The upper limit is 100 * 365 = 36500, so 36501 fails.
  const struct {
    std::string_view in;
    std::optional<int> out;
  } cases[] = {
      {"", 0},       {"1", 1},    {"90", 90},    {"036500", 36500},   {"0", {}},
      {"36501", {}}, {"-5", {}},  {"+5", {}},    {" 5", {}},          {"5 ", {}},
      {"5d", {}},    {"1.5", {}}, {"never", {}}, {"99999999999", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settings::parseExpireDays(c.in), c.out) << '"' << c.in << '"';
}

TEST(SettingsGetenv, EmptyCountsAsUnsetAndValuesStayAsTheyAre) {
  // The spaces around x show that values are not trimmed.
  const auto lookup = environment({{"EMPTY", ""}, {"SET", " x "}});
  EXPECT_EQ(settings::getenv(lookup, "UNSET", "fallback"), "fallback");
  EXPECT_EQ(settings::getenv(lookup, "EMPTY", "fallback"), "fallback");
  EXPECT_EQ(settings::getenv(lookup, "SET", "fallback"), " x ");
}

TEST(SettingsRead, DefaultsWhenNothingIsConfigured) {
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{{"ULA_PREFIX", ""},
                                                              {"DNS1", ""},
                                                              {"DNS2", ""},
                                                              {"FORM_DEFAULT_IP", ""},
                                                              {"DHCP_SCOPE", ""},
                                                              {"RANGE_LIMIT", ""},
                                                              {"REGISTER_TOKEN", ""}}}) {
    // Names the failing pass, since both run the same checks.
    SCOPED_TRACE(vars.empty() ? "unset" : "set to empty");
    const settings::Settings s = settings::readSettings(environment(vars));
    EXPECT_EQ(s.ulaPrefix, "fd12:3456:789A:BCDE::");
    EXPECT_EQ(s.dns1, "fd12:3456:789A:BCDE::ac10:a");
    EXPECT_EQ(s.dns2, "fd12:3456:789A:BCDE::ac10:b");
    EXPECT_EQ(s.formDefaultIP, "172.16.0.0");
    EXPECT_EQ(s.dhcpScope, "");
    EXPECT_EQ(s.dhcpServer, "");
    EXPECT_EQ(s.dhcpNamePrefix, "");
    EXPECT_EQ(s.dhcpDomain, "");
    EXPECT_EQ(s.rangeLimit, 1024);
    EXPECT_EQ(s.registerToken, "");
    EXPECT_EQ(settings::settingsLine(s),
              "fd12:3456:789A:BCDE:: fd12:3456:789A:BCDE::ac10:a fd12:3456:789A:BCDE::ac10:b "
              "172.16.0.0   1024\n");
  }
}

TEST(SettingsRead, EveryVariableReachesItsFieldAndTheLine) {
  const settings::Settings s = settings::readSettings(environment({{"ULA_PREFIX", "fd00:1:2:3"},
                                                                   {"DNS1", "d1"},
                                                                   {"DNS2", "d2"},
                                                                   {"FORM_DEFAULT_IP", "10.0.0.1"},
                                                                   {"DHCP_SCOPE", "10.0.0.0"},
                                                                   {"DHCP_SERVER", "dc1"},
                                                                   {"DHCP_NAME_PREFIX", "pc-"},
                                                                   {"DHCP_DOMAIN", "lan"},
                                                                   {"RANGE_LIMIT", "+0500"},
                                                                   {"REGISTER_TOKEN", "s3cret"}}));
  EXPECT_EQ(s.ulaPrefix, "fd00:1:2:3::");
  // The name prefix and the domain are missing from the summary line, so only these direct checks
  // cover them.
  EXPECT_EQ(s.dhcpNamePrefix, "pc-");
  EXPECT_EQ(s.dhcpDomain, "lan");
  EXPECT_EQ(s.registerToken, "s3cret");
  // Server comes before scope, and the token never appears.
  EXPECT_EQ(settings::settingsLine(s), "fd00:1:2:3:: d1 d2 10.0.0.1 dc1 10.0.0.0 500\n");
}

TEST(SettingsRead, DnsDefaultsDoNotFollowTheConfiguredPrefix) {
  // DNS1 and DNS2 are left unset here. Their defaults are fixed addresses, not built from
  // ULA_PREFIX, so changing the prefix alone leaves both under the default one.
  const settings::Settings s = settings::readSettings(environment({{"ULA_PREFIX", "fd00:1:2:3"}}));
  EXPECT_EQ(s.dns1, "fd12:3456:789A:BCDE::ac10:a");
  EXPECT_EQ(s.dns2, "fd12:3456:789A:BCDE::ac10:b");
}

}  // namespace
}  // namespace mapper
