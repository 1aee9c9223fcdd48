#include "http/bearer.hpp"

#include "http/plain_error.hpp"
#include "text/ascii.hpp"

namespace mapper::http {

namespace {

constexpr std::string_view kScheme = "Bearer";

// Runs over the whole expected token whatever the sent text holds, so the time taken tells
// nothing about how much of a guess was right.
bool sameSecret(std::string_view sent, std::string_view expected) {
  unsigned char diff = sent.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char byte = i < sent.size() ? sent[i] : '\0';
    diff |= static_cast<unsigned char>(byte ^ expected[i]);
  }
  return diff == 0;
}

bool carriesToken(const Request& request, std::string_view token) {
  auto field = request.header("Authorization").value_or("");
  if (!text::equalsIgnoringCase(field.substr(0, kScheme.size()), kScheme)) return false;
  field.remove_prefix(kScheme.size());
  // credentials = auth-scheme [ 1*SP token68 ]
  const std::size_t spaces = std::min(field.find_first_not_of(' '), field.size());
  if (spaces == 0) return false;
  return sameSecret(field.substr(spaces), token);
}

}  // namespace

HeadCheck bearerTokenCheck(std::string token) {
  if (token.empty()) return {};
  return
      [token = std::move(token)](const Request& request) { return carriesToken(request, token); };
}

void refuseUnauthorized(Response& response, std::string_view message) {
  plainError(response, 401, message);
  response.setHeader("WWW-Authenticate", "Bearer realm=\"ipv6-mapper\"");
}

}  // namespace mapper::http
