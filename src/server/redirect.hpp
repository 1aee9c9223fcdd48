#pragma once

#include "http/response.hpp"

#include <string_view>

namespace mapper::server {

// The answer to a request whose decoded path is not in clean form: 301 with the clean path,
// re-encoded so that no decoded byte can break the Location header, plus the raw query.
// GET and HEAD also get a one-line HTML link to it. A Location longer than any client takes is
// answered 414 instead, in plain text.
void writeCleanPathRedirect(http::Response& response, std::string_view method,
                            std::string_view path, std::string_view query);

}  // namespace mapper::server
