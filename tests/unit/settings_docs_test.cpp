#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// The README's settings table, the man page and the example settings file each list every
// setting with its default; they are checked against the list the service reads.

namespace mapper {
namespace {

std::string fileText(const std::string& name) {
  std::ifstream in(std::string(MAPPER_SOURCE_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// For each variable a document names, what it says of it.
using Entries = std::map<std::string, std::string>;

// The README's settings table: its Default column.
Entries readmeEntries() {
  Entries entries;
  const std::string text = fileText("README.md");
  const std::regex row(R"(\n\| `([A-Z0-9_]+)` \| ([^|]*) \|)");
  for (std::sregex_iterator it(text.begin(), text.end(), row), end; it != end; ++it)
    entries.emplace((*it)[1], (*it)[2]);
  return entries;
}

// The man page's ENVIRONMENT section: each .TP item's text, for every variable its head names.
Entries manEntries() {
  Entries entries;
  const std::string text = fileText("deploy/ipv6-mapper.8");
  const auto from = text.find(".SH ENVIRONMENT\n");
  EXPECT_NE(from, std::string::npos);
  const std::string section = text.substr(from, text.find("\n.SH ", from + 1) - from) + "\n";
  const std::regex item(R"(\.TP\n\.BR? ([^\n]*)\n((?:[^\n]*\n)*?)(?=\.TP|$))");
  const std::regex name("[A-Z][A-Z0-9_]+");
  for (std::sregex_iterator it(section.begin(), section.end(), item), end; it != end; ++it) {
    const std::string head = (*it)[1];
    for (std::sregex_iterator n(head.begin(), head.end(), name), none; n != none; ++n)
      entries.emplace(n->str(), (*it)[2]);
  }
  return entries;
}

// The example settings file's NAME=value lines, commented out or not, with the value the
// systemd unit sets in their place where it sets one (the example describes the settings
// under the unit).
Entries exampleEntries() {
  Entries entries;
  const std::regex line(R"((?:^|\n)#?([A-Z][A-Z0-9_]*)=([^\n]*))");
  const std::string unit = fileText("deploy/ipv6-mapper.service");
  const std::regex environment(R"(\nEnvironment=([A-Z][A-Z0-9_]*)=([^\n]*))");
  Entries unitValues;
  for (std::sregex_iterator it(unit.begin(), unit.end(), environment), end; it != end; ++it)
    unitValues.emplace((*it)[1], (*it)[2]);
  const std::string text = fileText("deploy/ipv6-mapper.env.example");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    entries.emplace((*it)[1], (*it)[2]);
  for (auto& [name, value] : entries)
    if (auto set = unitValues.find(name); set != unitValues.end() && value == set->second)
      value = "(the unit's)";
  return entries;
}

TEST(SettingsDocs, EveryDocumentListsEverySettingWithItsDefault) {
  const struct {
    const char* document;
    Entries entries;
    // Whether what the document says of a setting gives its default.
    bool (*givesDefault)(const std::string& said, std::string_view fallback);
  } documents[] = {
      {"README.md", readmeEntries(),
       [](const std::string& said, std::string_view fallback) {
         return said == (fallback.empty() ? "empty" : "`" + std::string(fallback) + "`");
       }},
      {"deploy/ipv6-mapper.8", manEntries(),
       [](const std::string& said, std::string_view fallback) {
         return said.find(fallback.empty() ? "empty" : fallback) != std::string::npos;
       }},
      {"deploy/ipv6-mapper.env.example", exampleEntries(),
       [](const std::string& said, std::string_view fallback) {
         return said == fallback || said == "(the unit's)";
       }},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.document);
    for (const settings::Setting& setting : settings::settingsTable()) {
      const std::string name(setting.name);
      const auto entry = d.entries.find(name);
      if (entry == d.entries.end()) {
        ADD_FAILURE() << d.document << " does not list " << name << " (" << setting.meaning << ")";
        continue;
      }
      EXPECT_TRUE(d.givesDefault(entry->second, setting.fallback))
          << d.document << " gives " << name << " another default than \"" << setting.fallback
          << "\": " << entry->second;
    }
  }
}

// A list that a document's reader could not take apart would pass the test above only by
// finding nothing to check; each reader finds a setting of each kind.
TEST(SettingsDocs, TheReadersFindTheEntriesTheyCheck) {
  EXPECT_EQ(readmeEntries().at("RANGE_LIMIT"), "`1024`");
  EXPECT_NE(manEntries().at("DHCP_DOMAIN").find("empty"), std::string::npos);
  EXPECT_EQ(exampleEntries().at("FORM_DEFAULT_IP"), "172.16.0.0");
}

}  // namespace
}  // namespace mapper
