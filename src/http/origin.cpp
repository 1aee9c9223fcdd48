#include "http/origin.hpp"

#include "text/ascii.hpp"

#include <boost/url/parse.hpp>

#include <charconv>
#include <optional>
#include <string>

namespace mapper::http {

namespace {

namespace urls = boost::urls;

struct Origin {
  urls::scheme scheme = urls::scheme::none;
  std::string host;  // lower case, an IPv6 literal in its brackets
  unsigned port = 0;
};

std::optional<unsigned> portOf(urls::scheme scheme, std::string_view text) {
  // originOf admits only http and https before calling this, so 80 here means http.
  if (text.empty()) return scheme == urls::scheme::https ? 443 : 80;
  unsigned port = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, port);
  // from_chars stops at the first non-digit, so "80x" fails on ptr; 65536 fits an unsigned and
  // needs the range check.
  if (ec != std::errc{} || ptr != end || port > 65535) return std::nullopt;
  return port;
}

std::optional<Origin> originOf(urls::scheme scheme, std::string_view host, std::string_view port) {
  if (scheme != urls::scheme::http && scheme != urls::scheme::https) return std::nullopt;
  const auto number = portOf(scheme, port);
  if (host.empty() || !number) return std::nullopt;
  Origin origin{scheme, std::string(host), *number};
  for (char& c : origin.host) c = text::asciiLower(c);
  return origin;
}

// What the Origin field names: scheme "://" host [ ":" port ] and nothing else.
std::optional<Origin> sentOrigin(std::string_view text) {
  const auto url = urls::parse_absolute_uri(text);
  // Even a lone "/" after the host is a path and is refused; the value "null" has no scheme and
  // already fails to parse.
  if (!url || url->has_userinfo() || !url->encoded_path().empty() || url->has_query() ||
      url->has_fragment())
    return std::nullopt;
  return originOf(url->scheme_id(), url->encoded_host(), url->port());
}

std::optional<Origin> ownOrigin(const Request& request) {
  auto scheme = urls::scheme::http;
  std::optional<std::string_view> host = request.header("Host");
  if (request.viaTrustedProxy) {
    if (const auto proto = request.header("X-Forwarded-Proto")) {
      // Any other value, such as "https, http", becomes unknown, which originOf refuses, so the
      // request counts as foreign.
      scheme = text::equalsIgnoringCase(*proto, "https")  ? urls::scheme::https
               : text::equalsIgnoringCase(*proto, "http") ? urls::scheme::http
                                                          : urls::scheme::unknown;
    }
    if (const auto forwarded = request.header("X-Forwarded-Host")) host = forwarded;
  }
  if (!host) return std::nullopt;
  const auto authority = urls::parse_authority(*host);
  if (!authority || authority->has_userinfo()) return std::nullopt;
  return originOf(scheme, authority->encoded_host(), authority->port());
}

}  // namespace

bool foreignOrigin(const Request& request) {
  const auto sent = request.header("Origin");
  if (!sent) return false;
  const auto theirs = sentOrigin(*sent);
  const auto ours = ownOrigin(request);
  // The two null checks must come first, as the comparisons dereference both.
  return !theirs || !ours || theirs->scheme != ours->scheme || theirs->host != ours->host ||
         theirs->port != ours->port;
}

}  // namespace mapper::http
