/*
 * Builds the log lines for new and returning clients by appending to one string: text the client
 * sent goes through text::appendVisible, while numbers and addresses go through small formatters
 * that appendList calls for each item.
 */
#include "registry/log_message.hpp"

#include "convert/range.hpp"
#include "text/code_points.hpp"

#include <charconv>
#include <string_view>

namespace mapper::registry {

namespace {

// " <name>=[<item> <item>]", each item as `append` writes it.
template <class Items, class Append>
void appendList(std::string& message, std::string_view name, const Items& items, Append append) {
  message.append(" ").append(name).append("=[");
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The space goes before each item but the first, so IAIDs 7 and 12 give " IAIDs=[7 12]" and an
    // empty list gives "=[]".
    if (i > 0) message.push_back(' ');
    append(message, items[i]);
  }
  message.push_back(']');
}

void appendNumber(std::string& message, std::uint32_t number) {
  // Ten digits hold the largest value, 4294967295, so to_chars cannot run out of room; it writes
  // no terminator, hence the append up to `end`.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  message.append(digits, end);
}

void appendAddress(std::string& message, std::uint32_t address) {
  convert::appendDotted(message, convert::uint32ToIP(address));
}

}  // namespace

std::string registrationMessage(const payload& client, std::string_view source) {
  std::string message = "neuer Client: ";
  text::appendVisible(message, client.Hostname);
  message.append(" →");
  appendList(message, "DUIDs", client.DUIDs, text::appendVisible);
  appendList(message, "IAIDs", client.IAIDs, appendNumber);
  // Unlike the DUIDs and IAIDs, which appear even when empty, this list is left out entirely.
  if (!client.IPv4s.empty()) appendList(message, "IPv4", client.IPv4s, appendAddress);
  if (!source.empty()) message.append(" von ").append(source);
  return message;
}

std::string refreshMessage(const payload& client) {
  std::string message = "Client erneut gemeldet: ";
  text::appendVisible(message, client.Hostname);
  return message;
}

}  // namespace mapper::registry
