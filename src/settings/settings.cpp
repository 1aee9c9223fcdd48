#include "settings/settings.hpp"

#include "limits/limits.hpp"

#include <charconv>
#include <system_error>

namespace mapper::settings {
namespace {

constexpr std::string_view kDefaultPrefix = "fd12:3456:789A:BCDE::";
// Fixed texts: they keep naming the default prefix even when ULA_PREFIX is configured.
constexpr std::string_view kDefaultDns1 = "fd12:3456:789A:BCDE::ac10:a";
constexpr std::string_view kDefaultDns2 = "fd12:3456:789A:BCDE::ac10:b";
constexpr std::string_view kDefaultFormIP = "172.16.0.0";
constexpr std::int64_t kDefaultRangeLimit = 1024;

}  // namespace

std::string getenv(const EnvLookup& lookup, const char* key, std::string_view fallback) {
  const char* value = lookup(key);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string normaliseUlaPrefix(std::string prefix) {
  if (prefix.ends_with("::")) return prefix;
  prefix.append(prefix.ends_with(':') ? ":" : "::");
  return prefix;
}

std::int64_t parseRangeLimit(std::string_view text) {
  // from_chars takes a "-" but not a "+"; after a "+" a digit must follow, so "+-5" stays refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultRangeLimit;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value <= 0) return kDefaultRangeLimit;
  return value;
}

std::optional<int> parseExpireDays(std::string_view text) {
  if (text.empty()) return 0;
  int days = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, days);
  if (text.front() < '0' || text.front() > '9' || ec != std::errc{} || ptr != end || days < 1 ||
      days > kLimits.service.expireDaysMost)
    return std::nullopt;
  return days;
}

Settings readSettings(const EnvLookup& lookup) {
  Settings settings;
  settings.ulaPrefix = normaliseUlaPrefix(getenv(lookup, "ULA_PREFIX", kDefaultPrefix));
  settings.dns1 = getenv(lookup, "DNS1", kDefaultDns1);
  settings.dns2 = getenv(lookup, "DNS2", kDefaultDns2);
  settings.formDefaultIP = getenv(lookup, "FORM_DEFAULT_IP", kDefaultFormIP);
  settings.dhcpScope = getenv(lookup, "DHCP_SCOPE", "");
  settings.dhcpServer = getenv(lookup, "DHCP_SERVER", "");
  settings.dhcpNamePrefix = getenv(lookup, "DHCP_NAME_PREFIX", "");
  settings.dhcpDomain = getenv(lookup, "DHCP_DOMAIN", "");
  settings.rangeLimit = parseRangeLimit(getenv(lookup, "RANGE_LIMIT", ""));
  settings.registerToken = getenv(lookup, "REGISTER_TOKEN", "");
  settings.registryDb = getenv(lookup, "REGISTRY_DB", "");
  settings.registryExpireDays = getenv(lookup, "REGISTRY_EXPIRE_DAYS", "");
  settings.trustedProxies = getenv(lookup, "TRUSTED_PROXIES", "");
  return settings;
}

std::string settingsLine(const Settings& settings) {
  std::string line;
  for (const std::string* value :
       {&settings.ulaPrefix, &settings.dns1, &settings.dns2, &settings.formDefaultIP,
        &settings.dhcpServer, &settings.dhcpScope}) {
    line.append(*value);
    line.push_back(' ');
  }
  line.append(std::to_string(settings.rangeLimit));
  line.push_back('\n');
  return line;
}

}  // namespace mapper::settings
