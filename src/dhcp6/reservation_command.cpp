#include "dhcp6/reservation_command.hpp"

#include <string_view>

namespace mapper::dhcp6 {

namespace {

// Each part: text as it stands (and as the page shows it, so it holds nothing HTML escapes
// but the quotes a table cell may hold), then a row value, named as the template names it. A
// part that `needsValue` is left out whole when its value is empty: without a server the
// cmdlet acts on the computer it runs on, while "-ComputerName" without an argument would make
// PowerShell refuse the whole line.
struct CommandPart {
  std::string_view text;
  std::string_view field;  // empty for a part without a value
  std::string_view payloadHelper::*value;
  bool needsValue = false;
};

constexpr CommandPart kCommand[] = {
    {"Add-DhcpServerv6Reservation", {}, nullptr},
    {" -ComputerName ", "$.DhcpServer", &payloadHelper::DhcpServer, true},
    {" -Prefix ", "$.Dhcp6Scope", &payloadHelper::Dhcp6Scope},
    {" -IPAddress ", ".CalculatedIPv6", &payloadHelper::CalculatedIPv6},
    {" -ClientDuid ", ".DuidArgument", &payloadHelper::DuidArgument},
    {" -Iaid ", ".IAID", &payloadHelper::IAID},
    {" -Name ", ".NameArgument", &payloadHelper::NameArgument},
    {" -Description \"Auto-reserved after rollout\"", {}, nullptr},
};

std::string templateText() {
  std::string text;
  for (const CommandPart& part : kCommand) {
    if (part.needsValue) text.append("{{if ").append(part.field).append("}}");
    text.append(part.text);
    if (!part.field.empty()) text.append("{{").append(part.field).append("}}");
    if (part.needsValue) text.append("{{end}}");
  }
  return text;
}

}  // namespace

templating::TextFile commandTemplate() {
  static const std::string text = templateText();
  return {"reservation-command", text};
}

void appendCommand(std::string& out, const payloadHelper& row) {
  for (const CommandPart& part : kCommand) {
    if (part.needsValue && (row.*part.value).empty()) continue;
    out.append(part.text);
    if (part.value != nullptr) out.append(row.*part.value);
  }
}

}  // namespace mapper::dhcp6
