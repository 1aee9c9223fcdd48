#pragma once

#include <string_view>

namespace mapper::http {

// The current time as an HTTP date ("Tue, 22 Dec 2026 03:48:45 GMT"). The text is formatted
// at most once a second per thread and stays valid until the thread's next call.
std::string_view httpDate();

}  // namespace mapper::http
