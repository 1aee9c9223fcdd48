// The settings as the environment gives them: the bytes are an environment block, NAME=VALUE
// entries separated by NUL as the kernel hands them over, the known names among unknown ones
// and junk. Reading them, the start line and every parser of a setting's text must hold up
// against any of it: no fault, every value bounded by what was given, and the rules of each.
#include "convert/ipv4.hpp"
#include "limits/limits.hpp"
#include "server/forwarded.hpp"
#include "settings/settings.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

using Environment = std::map<std::string, std::string, std::less<>>;

// As the C library reads an environment: the first entry of a name counts, an entry without
// "=" is no variable.
Environment environmentOf(std::string_view block) {
  Environment environment;
  while (!block.empty()) {
    const std::string_view entry = block.substr(0, block.find('\0'));
    block.remove_prefix(std::min(block.size(), entry.size() + 1));
    if (const auto equals = entry.find('='); equals != std::string_view::npos)
      environment.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return environment;
}

// What the service takes for a setting: the value when set and not empty, else the default.
std::string_view taken(const Environment& environment, const mapper::settings::Setting& setting) {
  const auto it = environment.find(setting.name);
  return it == environment.end() || it->second.empty() ? setting.fallback
                                                       : std::string_view(it->second);
}

void checkRangeLimit(std::string_view text) {
  const std::int64_t limit = mapper::settings::parseRangeLimit(text);
  require(limit > 0);
  // Its own decimal text reads back as itself.
  require(mapper::settings::parseRangeLimit(std::to_string(limit)) == limit);
}

void checkExpireDays(std::string_view text) {
  const auto days = mapper::settings::parseExpireDays(text);
  if (text.empty()) require(days == 0);
  if (!days) return;
  require(*days >= 0 && *days <= mapper::kLimits.service.expireDaysMost);
  require(*days == 0 || text.find_first_not_of("0123456789") == std::string_view::npos);
}

void checkTrustedProxies(std::string_view text) {
  const auto proxies = mapper::server::TrustedProxies::parse(text);
  if (text.empty()) require(proxies && proxies->empty());
  if (!proxies) return;
  for (const char* peer : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fd00::1"})
    (void)proxies->trusts(boost::asio::ip::make_address(peer));
}

// The prefix as the pages use it: the form's placeholder and a fixed address embedded under it.
void checkPrefix(const mapper::settings::Settings& settings, std::string_view given) {
  require(settings.ulaPrefix.ends_with("::"));
  require(settings.ulaPrefix.starts_with(given));
  require(settings.ulaPrefix.size() <= given.size() + 2);
  std::string embedded;
  mapper::convert::appendEmbedded(embedded, settings.ulaPrefix, {172, 16, 10, 15});
  require(embedded.starts_with(settings.ulaPrefix));
  if (auto ipv6 = mapper::convert::embedIPv4(settings.ulaPrefix, settings.formDefaultIP); ipv6)
    require(ipv6->starts_with(settings.ulaPrefix));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Environment environment =
      environmentOf(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto settings = mapper::settings::readSettings([&](const char* name) -> const char* {
    const auto it = environment.find(std::string_view(name));
    return it == environment.end() ? nullptr : it->second.c_str();
  });

  // Each text as given, or its default, reached its own field.
  const std::map<std::string_view, const std::string*> fields = {
      {"DNS1", &settings.dns1},
      {"DNS2", &settings.dns2},
      {"FORM_DEFAULT_IP", &settings.formDefaultIP},
      {"DHCP_SCOPE", &settings.dhcpScope},
      {"DHCP_SERVER", &settings.dhcpServer},
      {"DHCP_NAME_PREFIX", &settings.dhcpNamePrefix},
      {"DHCP_DOMAIN", &settings.dhcpDomain},
      {"REGISTER_TOKEN", &settings.registerToken},
      {"REGISTRY_DB", &settings.registryDb},
      {"REGISTRY_EXPIRE_DAYS", &settings.registryExpireDays},
      {"TRUSTED_PROXIES", &settings.trustedProxies},
  };
  for (const auto& setting : mapper::settings::settingsTable()) {
    const std::string_view text = taken(environment, setting);
    if (const auto field = fields.find(setting.name); field != fields.end())
      require(*field->second == text);
    if (setting.name == "ULA_PREFIX") checkPrefix(settings, text);
    if (setting.name == "RANGE_LIMIT") checkRangeLimit(text);
    if (setting.name == "REGISTRY_EXPIRE_DAYS") checkExpireDays(text);
    if (setting.name == "TRUSTED_PROXIES") checkTrustedProxies(text);
  }

  // The start line is these seven values, one space apart, then the newline, and nothing
  // else: no other setting (the token least of all) and nothing unbounded.
  std::string expected;
  for (const std::string* value :
       {&settings.ulaPrefix, &settings.dns1, &settings.dns2, &settings.formDefaultIP,
        &settings.dhcpServer, &settings.dhcpScope})
    expected += *value + ' ';
  expected += std::to_string(settings.rangeLimit) + '\n';
  require(mapper::settings::settingsLine(settings) == expected);
  return 0;
}
