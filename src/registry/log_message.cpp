/*
 * Builds the one-line text for a new client: the values it sent pass through appendVisible, while
 * the fixed words, arrow and brackets are appended directly.
 */
#include "registry/log_message.hpp"

#include "text/code_points.hpp"

#include <string_view>

namespace mapper::registry {

std::string registrationMessage(const payload& client) {
  std::string message = "neuer Client: ";
  text::appendVisible(message, client.Hostname);
  message.append(" → DUIDs=[");
  for (std::size_t i = 0; i < client.DUIDs.size(); ++i) {
    if (i > 0) message.push_back(' ');
    text::appendVisible(message, client.DUIDs[i]);
  }
  message.push_back(']');
  return message;
}

}  // namespace mapper::registry
