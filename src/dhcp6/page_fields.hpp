#pragma once
// The fields the DHCPv6 page's template names, and how a row fills them: shared by the page
// and by what weighs a registration on it, so both read the same template the same way.

#include "dhcp6/rows.hpp"
#include "settings/settings.hpp"
#include "template/fields.hpp"
#include "template/template.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace mapper::dhcp6 {

// The page's own values. The settings' values are page fields, escaped once per page instead
// of once per row.
struct PageTexts {
  std::string_view DhcpServer;
  std::string_view Dhcp6Scope;
  std::string_view Conflicts;
};
inline constexpr std::array<templating::TextField<PageTexts>, 3> kPageTexts = {{
    MAPPER_TEXT_FIELD(PageTexts, DhcpServer),
    MAPPER_TEXT_FIELD(PageTexts, Dhcp6Scope),
    MAPPER_TEXT_FIELD(PageTexts, Conflicts),
}};

// A row as the page shows it: the row, and why the script leaves it out (empty when it holds
// its command).
struct MarkedRow {
  const payloadHelper* row;
  std::string_view Omitted;
};

// A field that the row's member of the same name gives.
#define MAPPER_DHCP6_ROW_FIELD(member)                                                      \
  templating::TextField<MarkedRow> {                                                        \
#member, [](const MarkedRow& marked) -> std::string_view { return marked.row->member; } \
  }
inline constexpr std::array<templating::TextField<MarkedRow>, 8> kRowFields = {{
    MAPPER_DHCP6_ROW_FIELD(Hostname),
    MAPPER_DHCP6_ROW_FIELD(DUID),
    MAPPER_DHCP6_ROW_FIELD(CalculatedIPv4),
    MAPPER_DHCP6_ROW_FIELD(CalculatedIPv6),
    MAPPER_DHCP6_ROW_FIELD(IAID),
    MAPPER_DHCP6_ROW_FIELD(NameArgument),
    MAPPER_DHCP6_ROW_FIELD(DuidArgument),
    MAPPER_TEXT_FIELD(MarkedRow, Omitted),
}};
#undef MAPPER_DHCP6_ROW_FIELD

inline const templating::Schema kPageSchema{
    .texts = templating::fieldNames(kPageTexts),
    .list = "Rows",
    .rowTexts = templating::fieldNames(kRowFields),
};

// The marks, by Omitted; the page's "Alle kopieren" copies the rows without one.
inline constexpr std::string_view kOmittedMarks[] = {"", "repeat", "no-ipv6", "conflict"};
inline constexpr std::size_t kOmittedMarkMax =
    std::ranges::max(kOmittedMarks, {}, &std::string_view::size).size();

// The row's fields, in the schema's order.
inline void rowFields(const MarkedRow& row, std::span<std::string_view> fields) {
  for (std::size_t i = 0; i < kRowFields.size(); ++i) fields[i] = kRowFields[i].value(row);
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

// The page's values over its rows. The values point into the object, so it stays where it was
// made; it keeps its own copy of the count, which callers pass as a temporary.
struct PageFields {
  PageFields(const settings::Settings& settings, templating::Rows* rows,
             ConflictCount conflictCount)
      : conflicts(conflictCount),
        page{.DhcpServer = settings.dhcpServer,
             .Dhcp6Scope = settings.ulaPrefix,
             .Conflicts = conflicts.text()},
        texts(templating::fieldValues(kPageTexts, page)) {
    values.rows = rows;
  }
  PageFields(const PageFields&) = delete;
  PageFields& operator=(const PageFields&) = delete;

  const ConflictCount conflicts;
  const PageTexts page;
  const std::array<std::string_view, kPageTexts.size()> texts;
  templating::PageValues values{.texts = texts};
};

}  // namespace mapper::dhcp6
