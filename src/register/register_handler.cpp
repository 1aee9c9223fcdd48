#include "register/register_handler.hpp"

#include "http/bearer.hpp"
#include "http/origin.hpp"
#include "http/plain_error.hpp"
#include "http/refusal_log.hpp"
#include "log/log.hpp"
#include "registry/decode.hpp"
#include "registry/log_message.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace mapper::registration {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kForeignOrigin = "Registrierung von fremder Seite abgelehnt";

asio::awaitable<void> handleRegister(const http::Request& request, http::Response& response,
                                     registry::Registry& clients, registry::DurableStore* durable,
                                     const std::shared_ptr<http::RefusalLog>& refusals) {
  if (request.method != "POST") {
    http::refuseMethod(response, "POST", "nur POST erlaubt");
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto refuse = [&](unsigned status, std::string_view message) {
    const std::string code = std::to_string(status);
    http::logRefusal(refusals, executor, {"Registrierung abgelehnt", code, message, request.peer});
  };
  // Without a token anyone who reaches the port may register, but a page of another site must
  // not do it through the browser of whoever opens it.
  if (http::foreignOrigin(request)) {
    http::plainError(response, 403, kForeignOrigin);
    refuse(403, kForeignOrigin);
    co_return;
  }
  if (request.bodyStatus == http::BodyStatus::refused) {
    http::refuseUnauthorized(response, "nicht autorisiert");
    refuse(401, "nicht autorisiert");
    co_return;
  }
  if (request.bodyStatus == http::BodyStatus::tooLarge) {
    http::plainError(response, 413, "Anfrage zu groß");
    response.closeAfter();
    refuse(413, "Anfrage zu groß");
    co_return;
  }
  auto client = registry::decodePayload(request.body);
  if (!client) {
    http::plainError(response, 400, client.error().message);
    refuse(400, client.error().message);
    co_return;
  }
  // Formatted before the client moves into the registry, written only once it is stored, so
  // the log never announces a registration that was refused. Only a store can find that a
  // client came back; without one every registration is a new client.
  const std::string message = registry::registrationMessage(*client);
  const std::string again = durable ? registry::refreshMessage(*client) : std::string();
  using enum registry::DurableStore::Outcome;
  registry::DurableStore::Outcome outcome = full;
  if (durable)
    outcome = co_await durable->keep(std::move(*client));
  else if (clients.add(std::move(*client)))
    outcome = stored;
  if (outcome == full) {
    http::plainError(response, 503, "Registrierung voll");
    refuse(503, "Registrierung voll");
    co_return;
  }
  if (outcome == failed) {
    http::plainError(response, 503, "Registrierung nicht gespeichert");
    refuse(503, "Registrierung nicht gespeichert");
    co_return;
  }
  log::line(outcome == refreshed ? again : message);
  response.setStatus(204);
}

}  // namespace

http::Handler registerHandler(registry::Registry& clients, registry::DurableStore* durable) {
  // Shared with the timers that write what a flood left out.
  auto refusals = std::make_shared<http::RefusalLog>();
  return [&clients, durable, refusals](const http::Request& request, http::Response& response) {
    return handleRegister(request, response, clients, durable, refusals);
  };
}

}  // namespace mapper::registration
