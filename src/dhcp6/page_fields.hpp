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
    .texts = {"DhcpServer", "Dhcp6Scope", "Conflicts"},
    .list = "Rows",
    .rowTexts = {"Hostname", "DUID", "CalculatedIPv4", "CalculatedIPv6", "IAID", "NameArgument",
                 "DuidArgument", "Omitted"},
};
// The row fields that differ between the rows of a client: the addresses, where it sent one
// per IAID, and the IAID.
inline constexpr std::size_t kIPv4Field = 2;
inline constexpr std::size_t kIPv6Field = 3;
inline constexpr std::size_t kIaidField = 4;
// Why the script leaves the row out, empty when it holds its command.
inline constexpr std::size_t kOmittedField = 7;

// The marks, by Omitted; the page's "Alle kopieren" copies the rows without one.
inline constexpr std::string_view kOmittedMarks[] = {"", "repeat", "no-ipv6", "conflict"};
inline constexpr std::size_t kOmittedMarkMax =
    std::ranges::max(kOmittedMarks, {}, &std::string_view::size).size();

// Every row field but the mark.
inline void rowFields(const payloadHelper& row, std::span<std::string_view> fields) {
  fields[0] = row.Hostname;
  fields[1] = row.DUID;
  fields[kIPv4Field] = row.CalculatedIPv4;
  fields[kIPv6Field] = row.CalculatedIPv6;
  fields[kIaidField] = row.IAID;
  fields[5] = row.NameArgument;
  fields[6] = row.DuidArgument;
}

// The number of rows left out because another row keeps their address, as the page says it
// above its table (grouped by "." as "Alle kopieren" counts), or empty for none.
struct ConflictCount {
  explicit ConflictCount(std::size_t count);
  std::string_view text() const { return {digits, length}; }
  // A count of the most digits a count can have, for weighing the page.
  static ConflictCount longest();

  char digits[32];
  std::size_t length = 0;
};

// The page's values over a row source. The values point into the object, so it stays where
// it was made.
struct PageFields {
  PageFields(const settings::Settings& settings, templating::RowSource* rows,
             const ConflictCount& conflicts)
      : texts{settings.dhcpServer, settings.ulaPrefix, conflicts.text()} {
    values.rows = rows;
  }
  PageFields(const PageFields&) = delete;
  PageFields& operator=(const PageFields&) = delete;

  std::string_view texts[3];
  templating::PageValues values{.texts = texts};
};

}  // namespace mapper::dhcp6
