#pragma once
// Bearer tokens (RFC 6750) in the Authorization field, and the 401 that asks for one.

#include "http/body_policy.hpp"
#include "http/response.hpp"

#include <string>
#include <string_view>

namespace mapper::http {

// Admits a request whose Authorization is "Bearer", one or more spaces, then exactly `token`
// (the scheme's case does not matter); the comparison takes as long whatever was guessed.
// With an empty token every request is admitted.
HeadCheck bearerTokenCheck(std::string token);

// 401 with the challenge every 401 must carry, and `message` as the plain-text body.
void refuseUnauthorized(Response& response, std::string_view message);

}  // namespace mapper::http
