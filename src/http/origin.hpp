#pragma once
// Whether a request comes from a page of another site. A browser names the page's origin in
// `Origin` on every cross-site POST, scripted or a plain form, and sends it without asking the
// service first when the body looks like a form or text; clients that are not browsers send none.

#include "http/request.hpp"

namespace mapper::http {

// True when the request carries an Origin other than the service's own: the scheme, host and
// port the request was sent to (http and its Host, or behind a trusted proxy what the proxy
// reports in X-Forwarded-Proto and X-Forwarded-Host), default ports as left out. "null", the
// origin of sandboxed and local pages, and an Origin that does not parse count as foreign.
bool foreignOrigin(const Request& request);

}  // namespace mapper::http
