#pragma once
// The reservation command a row gives, written once: the page's template takes it as a file of
// template text, and the script writes it from the same parts, so the page's command cells and
// the downloads cannot drift apart.

#include "dhcp6/rows.hpp"
#include "template/template.hpp"

#include <string>

namespace mapper::dhcp6 {

// The command as template text, for the page's template to bring in with
// {{template "reservation-command"}}; lives as long as the process.
templating::TextFile commandTemplate();

// The row's command as the page's command cell reads, appended to `out`.
void appendCommand(std::string& out, const payloadHelper& row);

}  // namespace mapper::dhcp6
