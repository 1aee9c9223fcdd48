#include "registry/routes.hpp"

#include "http/plain_error.hpp"
#include "log/log.hpp"
#include "registry/decode.hpp"
#include "registry/log_message.hpp"

#include <boost/beast/core/string.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace mapper {

namespace {

constexpr std::size_t kMaxBody = std::size_t{1} << 20;
constexpr std::string_view kScheme = "Bearer ";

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

// With no token configured, registration stays open to every client.
bool authorized(const http::Request& request, std::string_view token) {
  if (token.empty()) return true;
  const auto field = request.header("Authorization");
  if (!field || field->size() < kScheme.size()) return false;
  // The scheme name is case-insensitive; only the token is secret.
  const auto scheme = field->substr(0, kScheme.size());
  if (!boost::beast::iequals(boost::beast::string_view(scheme.data(), scheme.size()),
                             boost::beast::string_view(kScheme.data(), kScheme.size())))
    return false;
  return sameSecret(field->substr(kScheme.size()), token);
}

boost::asio::awaitable<void> handleRegister(const http::Request& request, http::Response& response,
                                            std::string_view token, Registry& clients,
                                            DurableStore* durable) {
  if (request.method != "POST") {
    http::plainError(response, 405, "nur POST erlaubt");
    co_return;
  }
  if (!authorized(request, token)) {
    http::plainError(response, 401, "nicht autorisiert");
    co_return;
  }
  if (request.bodyTooLarge || request.body.size() > kMaxBody) {
    http::plainError(response, 413, "Anfrage zu groß");
    response.closeAfter();
    co_return;
  }
  auto client = decodePayload(request.body);
  if (!client) {
    http::plainError(response, 400, "ungültiges JSON");
    co_return;
  }
  // Formatted before the client moves into the registry, written only once it is stored, so
  // the log never announces a registration that was refused.
  const std::string message = registrationMessage(*client);
  using enum DurableStore::Outcome;
  DurableStore::Outcome outcome = full;
  if (durable)
    outcome = co_await durable->keep(std::move(*client));
  else if (clients.add(std::move(*client)))
    outcome = stored;
  if (outcome == full) {
    http::plainError(response, 503, "Registrierung voll");
    co_return;
  }
  if (outcome == failed) {
    http::plainError(response, 503, "Registrierung nicht gespeichert");
    co_return;
  }
  log::line(message);
  response.setStatus(204);
}

}  // namespace

void addRegistryRoutes(http::Router& router, const Settings& settings, Registry& clients,
                       DurableStore* durable) {
  const std::string_view token = settings.registerToken;
  router.add(
      "/register",
      [token, &clients, durable](const http::Request& request, http::Response& response) {
        return handleRegister(request, response, token, clients, durable);
      },
      // The token is checked before the body is read, so a stranger cannot make the server
      // take in a megabyte it will refuse anyway.
      [token](const http::Request& request) -> std::size_t {
        return request.method == "POST" && authorized(request, token) ? kMaxBody + 1 : 0;
      });
}

}  // namespace mapper
