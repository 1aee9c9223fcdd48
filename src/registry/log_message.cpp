#include "registry/log_message.hpp"

#include <string_view>

namespace mapper {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\n') {
      out.append("\\n");
    } else if (byte == '\r') {
      out.append("\\r");
    } else if (byte == '\t') {
      out.append("\\t");
    } else if (byte < 0x20 || byte == 0x7f) {
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else if (byte == 0xc2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) < 0xa0) {
      // U+0080 to U+009F: C1 controls, which some terminals act on as line breaks and escapes.
      const auto low = static_cast<unsigned char>(value[++i]);
      out.append("\\u00").push_back(kHex[low >> 4]);
      out.push_back(kHex[low & 0xf]);
    } else {
      out.push_back(value[i]);
    }
  }
}

}  // namespace

std::string registrationMessage(const payload& client) {
  std::string message = "neuer Client: ";
  appendEscaped(message, client.Hostname);
  message.append(" → DUIDs=[");
  for (std::size_t i = 0; i < client.DUIDs.size(); ++i) {
    if (i > 0) message.push_back(' ');
    appendEscaped(message, client.DUIDs[i]);
  }
  message.push_back(']');
  return message;
}

}  // namespace mapper
