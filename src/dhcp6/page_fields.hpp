#pragma once
// The fields the DHCPv6 page's template names, and how a row fills them: shared by the page
// and by what weighs a registration on it, so both read the same template the same way.

#include "dhcp6/rows.hpp"
#include "settings/settings.hpp"
#include "template/template.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <string_view>

namespace mapper::dhcp6 {

// The settings' values are page fields, escaped once per page instead of once per row. The
// field names are fixed by the service's rules.
inline const templating::Schema kPageSchema{
    .texts = {"DhcpServer", "Dhcp6Scope"},
    .list = "Rows",
    .rowTexts = {"Hostname", "DUID", "CalculatedIPv4", "CalculatedIPv6", "IAID", "NameArgument",
                 "DuidArgument", "Omitted"},
};
// The one row field that differs between the rows of a client.
inline constexpr std::size_t kIaidField = 4;
// Why the script leaves the row out, empty when it holds its command.
inline constexpr std::size_t kOmittedField = 7;

// The marks, by Omitted; the page's "Alle kopieren" copies the rows without one.
inline constexpr std::string_view kOmittedMarks[] = {"", "repeat", "no-ipv6"};
inline constexpr std::size_t kOmittedMarkMax =
    std::ranges::max(kOmittedMarks, {}, &std::string_view::size).size();

// Every row field but the mark.
inline void rowFields(const payloadHelper& row, std::span<std::string_view> fields) {
  fields[0] = row.Hostname;
  fields[1] = row.DUID;
  fields[2] = row.CalculatedIPv4;
  fields[3] = row.CalculatedIPv6;
  fields[kIaidField] = row.IAID;
  fields[5] = row.NameArgument;
  fields[6] = row.DuidArgument;
}

// The page's values over a row source. The values point into the object, so it stays where
// it was made.
struct PageFields {
  PageFields(const settings::Settings& settings, templating::RowSource* rows)
      : texts{settings.dhcpServer, settings.ulaPrefix} {
    values.rows = rows;
  }
  PageFields(const PageFields&) = delete;
  PageFields& operator=(const PageFields&) = delete;

  std::string_view texts[2];
  templating::PageValues values{.texts = texts};
};

}  // namespace mapper::dhcp6
