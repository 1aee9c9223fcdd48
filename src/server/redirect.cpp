#include "server/redirect.hpp"

#include "html/escape.hpp"
#include "http/plain_error.hpp"
#include "limits/limits.hpp"
#include "server/path.hpp"
#include "text/hex.hpp"

#include <string>

namespace mapper::server {

namespace {

bool isUriChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// %-encodes every byte that may not stand in a URI as it is; `alsoKeep` names the extra bytes
// that keep their meaning (the query's own escapes and "?").
void appendUriEscaped(std::string& out, std::string_view bytes, std::string_view alsoKeep) {
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUriChar(c) || alsoKeep.find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      text::writeHex(out, c, 2, text::HexCase::upper);
    }
  }
}

}  // namespace

void writeCleanPathRedirect(http::Response& response, std::string_view method,
                            std::string_view path, std::string_view query) {
  std::string location;
  appendUriEscaped(location, cleanPath(path), "");
  if (!query.empty()) {
    location.push_back('?');
    appendUriEscaped(location, query, "%?");
  }
  if (location.size() > kLimits.http.locationBytes) {
    http::plainError(response, 414, http::reasonPhrase(414));
    return;
  }
  response.setStatus(301);
  response.setHeader("Location", location);
  if (method != "GET" && method != "HEAD") return;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  // HEAD gets the same body length announced; the writer never sends HEAD bodies.
  response.write("<a href=\"");
  html::appendEscaped(response.body(), location);
  response.write("\">Moved Permanently</a>.\n\n");
}

}  // namespace mapper::server
