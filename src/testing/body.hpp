#pragma once
// A request's body handed to a route as the server hands it, for callers that hold the whole
// body already: what the route's policy leaves unread stays unread, and a body over its limit
// is flagged, never passed on.

#include "http/body_policy.hpp"
#include "http/request.hpp"

#include <string_view>

namespace mapper::testing {

void deliverBody(const http::BodyPolicy& policy, http::Request& request, std::string_view body);

}  // namespace mapper::testing
