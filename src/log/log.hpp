#pragma once
// Log lines on standard error: "YYYY/MM/DD HH:MM:SS message\n" in local time, each line
// formatted into one buffer and written with a single write(2), a long one while no other is
// written, so lines of concurrent requests never interleave.

#include <ctime>
#include <string>
#include <string_view>

namespace mapper::log {

void line(std::string_view message);

// The text of a log line for a given time, without writing it (for tests).
std::string format(std::time_t when, std::string_view message);

}  // namespace mapper::log
