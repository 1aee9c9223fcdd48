#pragma once
// How a row reads in the reservation files: a line of the PowerShell script, a line of the CSV
// table for Import-Csv, and the openings of both.

#include "dhcp6/row_marks.hpp"
#include "dhcp6/rows.hpp"
#include "settings/settings.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace mapper::dhcp6 {

// Windows PowerShell 5.1 reads a script without a byte order mark as ANSI, and Excel a CSV file
// likewise.
inline constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The script's first line: how many commands it holds.
void appendCount(std::string& out, std::size_t commands);
// A row the script holds no command for is a comment naming the client instead: one without an
// IPv6 address, or one whose address another row keeps, which it names too (`holder`, read
// for a conflict only).
void appendScriptLine(std::string& out, const payloadHelper& row, Omitted omitted,
                      const RowName* holder);

// Whether the row has a line in the CSV.
bool csvKeeps(const settings::Settings& settings, const payloadHelper& row, Omitted omitted);
void appendCsvHeader(std::string& out, const settings::Settings& settings);
// The row's command as the named values Add-DhcpServerv6Reservation takes from a pipeline;
// `name` is scratch for the row's name.
void appendCsvRow(std::string& out, const settings::Settings& settings, const payloadHelper& row,
                  std::string& name);

}  // namespace mapper::dhcp6
