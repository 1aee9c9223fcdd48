#pragma once
// What the service manager hands the service and wants to hear from it: a listening socket it
// opened (socket activation) and the service's state (ready, reloading, stopping). Started any
// other way there is neither, and the service listens by itself and tells no one.

#include "error/error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::service::systemd {

// The one listening TCP socket passed down, nothing when none was, or why what was passed
// cannot be served.
std::expected<std::optional<int>, Error> inheritedListener();

// Sends a state such as "READY=1" or "STOPPING=1"; does nothing without a manager to hear it.
void notify(std::string_view state);

// "RELOADING=1" with the time it began, which newer managers ask for.
void notifyReloading();

}  // namespace mapper::service::systemd
