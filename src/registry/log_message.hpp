#pragma once

#include "registry/registry.hpp"

#include <string>
#include <string_view>

namespace mapper::registry {

// "neuer Client: <hostname> → DUIDs=[<duid> <duid>] IAIDs=[<iaid> <iaid>]", followed by
// " IPv4=[<address> <address>]" when the client sent its addresses and by " von <source>" when
// the address it came from is known. Controls, line separators
// and bidi controls in the client's values are written as escapes (\n, \x1b, \u0085, \u2028,
// \u202e), so one registration is always one line that reads as it is and cannot forge others;
// other text is logged as sent.
std::string registrationMessage(const payload& client, std::string_view source = {});

// "Client erneut gemeldet: <hostname>", escaped the same way: a client that came back, whose
// values the log holds already from when it was new.
std::string refreshMessage(const payload& client);

}  // namespace mapper::registry
