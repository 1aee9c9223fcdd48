#include "register/register_handler.hpp"

#include "http/bearer.hpp"
#include "http/origin.hpp"
#include "http/plain_error.hpp"
#include "http/refusal_log.hpp"
#include "log/log.hpp"
#include "registry/decode.hpp"
#include "registry/log_message.hpp"
#include "registry/source.hpp"

#include <boost/asio/this_coro.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mapper::registration {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kForeignOrigin = "Registrierung von fremder Seite abgelehnt";

// A registration refused: the status it was answered with and why, for the log of refusals.
struct Refusal {
  unsigned status;
  std::string_view message;
};

// Answers a request refused before its body is read as a registration; nothing when it may
// register.
std::optional<Refusal> refuseUnread(const http::Request& request, http::Response& response) {
  // Without a token anyone who reaches the port may register, but a page of another site must
  // not do it through the browser of whoever opens it.
  if (http::foreignOrigin(request)) {
    http::plainError(response, 403, kForeignOrigin);
    return Refusal{403, kForeignOrigin};
  }
  if (request.bodyStatus == http::BodyStatus::refused) {
    http::refuseUnauthorized(response, "nicht autorisiert");
    return Refusal{401, "nicht autorisiert"};
  }
  if (request.bodyStatus == http::BodyStatus::tooLarge) {
    http::plainError(response, 413, "Anfrage zu groß");
    response.closeAfter();
    return Refusal{413, "Anfrage zu groß"};
  }
  return std::nullopt;
}

// Only a store can find that a client came back; without one every registration is a new
// client. The peer's address counts it against that client's share, with the file or without.
asio::awaitable<registry::DurableStore::Outcome> keep(registry::payload client,
                                                      const http::Request& request,
                                                      registry::Registry& clients,
                                                      registry::DurableStore* durable,
                                                      const registry::Source& source) {
  using enum registry::DurableStore::Outcome;
  if (durable) co_return co_await durable->keep(std::move(client), request.peer);
  co_return clients.add(std::move(client), source.client) ? stored : full;
}

// Answers a registration that was not stored; nothing once it was.
std::optional<Refusal> refuseUnstored(registry::DurableStore::Outcome outcome,
                                      http::Response& response) {
  using enum registry::DurableStore::Outcome;
  const std::string_view why = outcome == full     ? "Registrierung voll"
                               : outcome == failed ? "Registrierung nicht gespeichert"
                                                   : std::string_view();
  if (why.empty()) return std::nullopt;
  http::plainError(response, 503, why);
  return Refusal{503, why};
}

asio::awaitable<void> handleRegister(const http::Request& request, http::Response& response,
                                     registry::Registry& clients, registry::DurableStore* durable,
                                     const std::shared_ptr<http::RefusalLog>& refusals) {
  if (request.method != "POST") {
    http::refuseMethod(response, "POST", "nur POST erlaubt");
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto refuse = [&](const Refusal& refusal) {
    const std::string code = std::to_string(refusal.status);
    http::logRefusal(refusals, executor,
                     {"Registrierung abgelehnt", code, refusal.message, request.peer});
  };
  if (const auto refusal = refuseUnread(request, response)) {
    refuse(*refusal);
    co_return;
  }
  auto client = registry::decodePayload(request.body);
  if (!client) {
    http::plainError(response, 400, client.error().message);
    refuse({400, client.error().message});
    co_return;
  }
  // Formatted before the client moves into the registry, written only once it is stored, so
  // the log never announces a registration that was refused.
  const registry::Source source = registry::sourceOf(request.peer);
  const std::string message = registry::registrationMessage(*client, source.address);
  const std::string again = durable ? registry::refreshMessage(*client) : std::string();
  const auto outcome = co_await keep(std::move(*client), request, clients, durable, source);
  if (const auto refusal = refuseUnstored(outcome, response)) {
    refuse(*refusal);
    co_return;
  }
  log::line(outcome == registry::DurableStore::Outcome::refreshed ? again : message);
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
