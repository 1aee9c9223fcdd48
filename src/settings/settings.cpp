#include "settings/settings.hpp"

#include "limits/limits.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

namespace mapper::settings {
namespace {

constexpr std::string_view kDefaultRangeLimit = "1024";

// RANGE_LIMIT's rule, without its default.
std::optional<std::int64_t> positiveDecimal(std::string_view text) {
  // from_chars takes a "-" but not a "+"; after a "+" a digit must follow, so "+-5" stays refused.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || value <= 0) return std::nullopt;
  return value;
}

template <std::string Settings::*member>
void text(Settings& settings, std::string value) {
  settings.*member = std::move(value);
}

template <std::string Settings::*member>
std::string shownText(const Settings& settings) {
  return settings.*member;
}

// In the order of the start line, which shows the DHCP server before the scope.
const std::array kTable = {
    Setting{"ULA_PREFIX", "fd12:3456:789A:BCDE::", "the /96 prefix",
            [](Settings& s, std::string v) { s.ulaPrefix = normaliseUlaPrefix(std::move(v)); },
            shownText<&Settings::ulaPrefix>},
    // Fixed texts: they keep naming the default prefix even when ULA_PREFIX is configured.
    Setting{"DNS1", "fd12:3456:789A:BCDE::ac10:a", "preferred DNS server shown on the single page",
            text<&Settings::dns1>, shownText<&Settings::dns1>},
    Setting{"DNS2", "fd12:3456:789A:BCDE::ac10:b",
            "alternative DNS server shown on the single page", text<&Settings::dns2>,
            shownText<&Settings::dns2>},
    Setting{"FORM_DEFAULT_IP", "172.16.0.0", "placeholder of the single page's input",
            text<&Settings::formDefaultIP>, shownText<&Settings::formDefaultIP>},
    Setting{"DHCP_SERVER", "", "DHCP server in the netsh and PowerShell commands",
            text<&Settings::dhcpServer>, shownText<&Settings::dhcpServer>},
    Setting{"DHCP_SCOPE", "", "scope in the netsh commands, which need it",
            text<&Settings::dhcpScope>, shownText<&Settings::dhcpScope>},
    Setting{"RANGE_LIMIT", kDefaultRangeLimit, "most addresses one range request may expand",
            [](Settings& s, std::string v) { s.rangeLimit = parseRangeLimit(v); },
            [](const Settings& s) { return std::to_string(s.rangeLimit); }},
    Setting{"DHCP_NAME_PREFIX", "", "prefix of the host names on the range page",
            text<&Settings::dhcpNamePrefix>},
    Setting{"DHCP_DOMAIN", "", "domain appended to host names in the commands",
            text<&Settings::dhcpDomain>},
    Setting{"REGISTER_TOKEN", "", "when set, the bearer token /register requires",
            text<&Settings::registerToken>},
    Setting{"REGISTRY_DB", "", "the SQLite file that keeps the registrations across restarts",
            text<&Settings::registryDb>},
    Setting{"REGISTRY_EXPIRE_DAYS", "",
            "with REGISTRY_DB: clients not seen for this many days are removed",
            text<&Settings::registryExpireDays>},
    Setting{"TRUSTED_PROXIES", "",
            "reverse proxies whose X-Forwarded-For or X-Real-IP names the client",
            text<&Settings::trustedProxies>},
};

}  // namespace

std::span<const Setting> settingsTable() {
  return kTable;
}

std::string getenv(const EnvLookup& lookup, const char* key, std::string_view fallback) {
  const char* value = lookup(key);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::string normaliseUlaPrefix(std::string prefix) {
  if (prefix.ends_with("::")) return prefix;
  // "fd00:" gains one colon and "fd00" two, so both become "fd00::".
  prefix.append(prefix.ends_with(':') ? ":" : "::");
  return prefix;
}

std::int64_t parseRangeLimit(std::string_view text) {
  return positiveDecimal(text).value_or(*positiveDecimal(kDefaultRangeLimit));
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
  for (const Setting& setting : kTable)
    setting.read(settings, getenv(lookup, std::string(setting.name).c_str(), setting.fallback));
  return settings;
}

std::string settingsLine(const Settings& settings) {
  std::string line;
  for (const Setting& setting : kTable) {
    if (setting.shown == nullptr) continue;
    line.append(setting.shown(settings));
    line.push_back(' ');
  }
  line.back() = '\n';
  return line;
}

}  // namespace mapper::settings
