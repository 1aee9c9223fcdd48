#include "registry/log_message.hpp"

#include "registry/code_points.hpp"

#include <string_view>

namespace mapper {

namespace {

void appendEscaped(std::string& out, std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const CodePoint c = codePointAt(value, i);
    if (!c.mustEscape) {
      out.append(value.substr(i, c.length));
    } else if (c.value == '\n') {
      out.append("\\n");
    } else if (c.value == '\r') {
      out.append("\\r");
    } else if (c.value == '\t') {
      out.append("\\t");
    } else if (c.value < 0x80) {
      out.append("\\x");
      appendHex(out, c.value, 2);
    } else {
      out.append("\\u");
      appendHex(out, c.value, 4);
    }
    i += c.length;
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
