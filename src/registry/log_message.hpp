#pragma once

#include "registry/registry.hpp"

#include <string>

namespace mapper {

// "neuer Client: <hostname> → DUIDs=[<duid> <duid>]". Control characters in the client's
// values are written as escapes (\n, \x1b, \u0085), so one registration is always one line
// and cannot forge others; printable text is logged as sent.
std::string registrationMessage(const payload& client);

}  // namespace mapper
