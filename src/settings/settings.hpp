#pragma once
// The service's configuration, read once from the environment before serving starts and
// read-only afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::settings {

struct Settings {
  std::string ulaPrefix;           // ULA_PREFIX, normalised to end in "::"
  std::string dns1;                // DNS1
  std::string dns2;                // DNS2
  std::string formDefaultIP;       // FORM_DEFAULT_IP
  std::string dhcpScope;           // DHCP_SCOPE
  std::string dhcpServer;          // DHCP_SERVER
  std::string dhcpNamePrefix;      // DHCP_NAME_PREFIX
  std::string dhcpDomain;          // DHCP_DOMAIN
  std::int64_t rangeLimit = 1024;  // RANGE_LIMIT
  std::string registerToken;       // REGISTER_TOKEN: when set, /register wants this bearer token
  std::string registryDb;          // REGISTRY_DB: when set, the file that keeps the registrations
  std::string registryExpireDays;  // REGISTRY_EXPIRE_DAYS as set, for parseExpireDays
  std::string trustedProxies;      // TRUSTED_PROXIES as set, for the server to parse
};

// An environment lookup: the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The value of a variable that is set and non-empty, otherwise the fallback.
std::string getenv(const EnvLookup& lookup, const char* key, std::string_view fallback);

// Appends "::" or ":" so the prefix ends in "::"; nothing else is checked.
std::string normaliseUlaPrefix(std::string prefix);

// RANGE_LIMIT: an optional sign and decimal digits within the signed 64-bit range, used
// only when greater than 0; 1024 in every other case.
std::int64_t parseRangeLimit(std::string_view text);

// REGISTRY_EXPIRE_DAYS: 0 (never) when empty, else decimal digits from 1 to
// Limits::Service::expireDaysMost days; nothing for any other text. A wrong value deletes
// registrations, so it is never guessed at.
std::optional<int> parseExpireDays(std::string_view text);

Settings readSettings(const EnvLookup& lookup);

// The line printed to standard output at start, newline included.
std::string settingsLine(const Settings& settings);

}  // namespace mapper::settings
