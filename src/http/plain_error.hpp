#pragma once

#include "http/response.hpp"

#include <string_view>

namespace mapper::http {

// The plain-text error answer: no Content-Length of the handler's, text/plain, nosniff, the
// status, and the message followed by a newline as the body.
void plainError(Response& response, unsigned status, std::string_view message);

// The plain-text 405 with the methods the resource does serve in Allow, which every 405 must
// carry.
void refuseMethod(Response& response, std::string_view allowed, std::string_view message);

}  // namespace mapper::http
