#include "dhcp6/file_lines.hpp"

#include "dhcp6/powershell_quote.hpp"
#include "dhcp6/reservation_command.hpp"

#include <algorithm>
#include <charconv>

namespace mapper::dhcp6 {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void appendDecimal(std::string& out, std::size_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void appendRowName(std::string& out, std::string_view hostname, std::string_view duid,
                   std::string_view iaid) {
  out.append("Hostname \"");
  appendCommentText(out, hostname);
  out.append("\", DUID \"");
  appendCommentText(out, duid);
  out.append("\", IAID ").append(iaid);
}

// A spreadsheet reads a cell that starts like this as a formula.
bool formulaStart(std::string_view field) {
  if (field.empty()) return false;
  switch (field.front()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\r':
      return true;
    default:
      return false;
  }
}

bool needsQuotes(char c) {
  return c == '"' || c == ',' || c == '\r' || c == '\n';
}

// One field with RFC 4180 quoting, and a leading "'" where a spreadsheet would see a formula.
void appendCsvField(std::string& out, std::string_view field) {
  const bool quoted = std::any_of(field.begin(), field.end(), needsQuotes);
  if (quoted) out.push_back('"');
  if (formulaStart(field)) out.push_back('\'');
  if (!quoted) {
    out.append(field);
    return;
  }
  for (auto quote = field.find('"'); quote != std::string_view::npos; quote = field.find('"')) {
    out.append(field.substr(0, quote + 1)).push_back('"');
    field.remove_prefix(quote + 1);
  }
  out.append(field).push_back('"');
}

}  // namespace

// A row the script holds no command for is a comment naming the client instead: one without an
// IPv6 address, or one whose address another row keeps, which it names too.
void appendScriptLine(std::string& out, const payloadHelper& row, Omitted omitted,
                      const RowName* holder) {
  if (omitted == Omitted::no) {
    appendCommand(out, row);
  } else if (omitted == Omitted::conflict) {
    out.append("# Adresse ");
    appendCommentText(out, row.CalculatedIPv6);
    out.append(" schon vergeben, kein Befehl: ");
    appendRowName(out, row.Hostname, row.DUID, row.IAID);
    out.append("; die Adresse erhält ");
    std::string iaid;
    appendDecimal(iaid, holder->iaid);
    appendRowName(out, holder->hostname, holder->duid, iaid);
  } else {
    out.append("# Keine IPv6-Adresse ableitbar, kein Befehl: ");
    appendRowName(out, row.Hostname, row.DUID, row.IAID);
  }
  out.append(kLineEnd);
}

void appendCount(std::string& out, std::size_t commands) {
  out.append("# ");
  appendDecimal(out, commands);
  out.append(commands == 1 ? " Reservierungsbefehl" : " Reservierungsbefehle");
  out.append(kLineEnd);
}

// Whether the row has a line in the CSV: it needs an address, and every value written raw. A
// terminal that shows the file (cat, type) acts on control characters, and the bidi controls
// change how a line reads; CSV quoting guards only CR and LF. The script builds such values
// with [char], which a CSV field cannot, so a row holding any other of them is left out.
bool csvKeeps(const settings::Settings& settings, const payloadHelper& row, Omitted omitted) {
  return omitted == Omitted::no && standsRaw(row.Hostname) && standsRaw(row.DUID) &&
         standsRaw(settings.dhcpServer) && standsRaw(settings.ulaPrefix) &&
         standsRaw(settings.dhcpDomain);
}

// Without a server the command acts on the computer it runs on, and so does the table without
// its column, where an empty ComputerName would be an argument the cmdlet refuses.
void appendCsvHeader(std::string& out, const settings::Settings& settings) {
  if (!settings.dhcpServer.empty()) out.append("ComputerName,");
  out.append("Prefix,IPAddress,ClientDuid,Iaid,Name,Description").append(kLineEnd);
}

// The row's command as the named values Add-DhcpServerv6Reservation takes from a pipeline.
void appendCsvRow(std::string& out, const settings::Settings& settings, const payloadHelper& row,
                  std::string& name) {
  name.assign(row.Hostname).append(".").append(settings.dhcpDomain);
  if (!settings.dhcpServer.empty()) {
    appendCsvField(out, settings.dhcpServer);
    out.push_back(',');
  }
  for (const std::string_view field : {std::string_view(settings.ulaPrefix), row.CalculatedIPv6,
                                       row.DUID, row.IAID, std::string_view(name)}) {
    appendCsvField(out, field);
    out.push_back(',');
  }
  out.append("Auto-reserved after rollout").append(kLineEnd);
}

}  // namespace mapper::dhcp6
