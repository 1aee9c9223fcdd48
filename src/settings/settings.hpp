#pragma once
// The service's configuration, read once from the environment before serving starts and
// read-only afterwards.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
  std::int64_t rangeLimit = 0;     // RANGE_LIMIT
  std::string registerToken;       // REGISTER_TOKEN: when set, /register wants this bearer token
  std::string registryDb;          // REGISTRY_DB: when set, the file that keeps the registrations
  std::string registryExpireDays;  // REGISTRY_EXPIRE_DAYS as set, for parseExpireDays
  std::string trustedProxies;      // TRUSTED_PROXIES as set, for the server to parse
};

// One variable the service reads: its name, the value taken when it is unset or empty (as
// the README's settings table writes it, "" being "empty"), what it means, and how its text
// becomes a member of Settings.
struct Setting {
  std::string_view name;
  std::string_view fallback;
  std::string_view meaning;
  void (*read)(Settings& settings, std::string text);
  // Its value as the start line shows it; settings without one are not on the line.
  std::string (*shown)(const Settings& settings) = nullptr;
};

// Every setting, once: readSettings and settingsLine are made from this list, and the README,
// the man page and the example settings file are checked against it.
std::span<const Setting> settingsTable();

// An environment lookup: the variable's value, or nullptr when it is unset.
using EnvLookup = std::function<const char*(const char*)>;

// The value of a variable that is set and non-empty, otherwise the fallback.
std::string getenv(const EnvLookup& lookup, const char* key, std::string_view fallback);

// Appends "::" or ":" so the prefix ends in "::"; nothing else is checked.
std::string normaliseUlaPrefix(std::string prefix);

// RANGE_LIMIT: an optional sign and decimal digits within the signed 64-bit range, used
// only when greater than 0; its default in every other case.
std::int64_t parseRangeLimit(std::string_view text);

// REGISTRY_EXPIRE_DAYS: 0 (never) when empty, else decimal digits from 1 to
// Limits::Service::expireDaysMost days; nothing for any other text. A wrong value deletes
// registrations, so it is never guessed at.
std::optional<int> parseExpireDays(std::string_view text);

Settings readSettings(const EnvLookup& lookup);

// The line printed to standard output at start, newline included: the values of the settings
// that have one to show, in the table's order.
std::string settingsLine(const Settings& settings);

}  // namespace mapper::settings
