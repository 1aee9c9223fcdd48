/*
 * Answers a registration POST after checks in a fixed order: the method, the verdict on the body,
 * then decoding, each ending the request with its own status. A decoded client goes to the durable
 * store if there is one, otherwise straight to the in-memory registry. Both paths end in one
 * outcome, which becomes a 503 or, after a log line, a 204.
 */
#include "registry/routes.hpp"

#include "http/bearer.hpp"
#include "http/plain_error.hpp"
#include "log/log.hpp"
#include "registry/decode.hpp"
#include "registry/log_message.hpp"

#include <string>
#include <string_view>

namespace mapper {

namespace {

boost::asio::awaitable<void> handleRegister(const http::Request& request, http::Response& response,
                                            Registry& clients, DurableStore* durable) {
  if (request.method != "POST") {
    http::refuseMethod(response, "POST", "nur POST erlaubt");
    co_return;
  }
  if (request.bodyStatus == http::BodyStatus::refused) {
    http::refuseUnauthorized(response, "nicht autorisiert");
    co_return;
  }
  if (request.bodyStatus == http::BodyStatus::tooLarge) {
    http::plainError(response, 413, "Anfrage zu groß");
    response.closeAfter();
    co_return;
  }
  auto client = decodePayload(request.body);
  if (!client) {
    http::plainError(response, 400, client.error().message);
    co_return;
  }
  // Formatted before the client moves into the registry, written only once it is stored, so
  // the log never announces a registration that was refused.
  const std::string message = registrationMessage(*client);
  using enum DurableStore::Outcome;
  // Starting at full covers the path without a durable store: when add() returns false, nothing
  // changes the value and the answer is 503.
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

http::Handler registerHandler(Registry& clients, DurableStore* durable) {
  // The lambda is no coroutine itself: it passes its captures on as arguments, which the frame of
  // handleRegister keeps across co_await.
  return [&clients, durable](const http::Request& request, http::Response& response) {
    return handleRegister(request, response, clients, durable);
  };
}

}  // namespace mapper
