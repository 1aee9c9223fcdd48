#include "register/register_handler.hpp"

#include "http/bearer.hpp"
#include "http/plain_error.hpp"
#include "log/log.hpp"
#include "register/refusal_log.hpp"
#include "registry/decode.hpp"
#include "registry/log_message.hpp"
#include "registry/source.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace mapper::registration {

namespace {

namespace asio = boost::asio;

// Logs the refusal within the log's bounds; a timer on the request's executor writes the count
// of what was left out once its second is over, in case no further refusal does.
void logRefusal(const std::shared_ptr<RefusalLog>& refusals, const asio::any_io_executor& executor,
                const http::Request& request, unsigned status, std::string_view message) {
  const auto lines = refusals->refuse(status, message, request.peer, RefusalLog::Clock::now());
  for (const auto& line : lines.now) log::line(line);
  if (!lines.flushAt) return;
  auto timer = std::make_shared<asio::steady_timer>(executor, *lines.flushAt);
  timer->async_wait([timer, refusals](const boost::system::error_code& ec) {
    if (ec) return;
    for (const auto& line : refusals->flush(RefusalLog::Clock::now())) log::line(line);
  });
}

asio::awaitable<void> handleRegister(const http::Request& request, http::Response& response,
                                     registry::Registry& clients, registry::DurableStore* durable,
                                     const std::shared_ptr<RefusalLog>& refusals) {
  if (request.method != "POST") {
    http::refuseMethod(response, "POST", "nur POST erlaubt");
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  auto refuse = [&](unsigned status, std::string_view message) {
    logRefusal(refusals, executor, request, status, message);
  };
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
  // client came back; without one every registration is a new client. The peer's address names
  // the registration and counts it against that client's share, with the file or without.
  const registry::Source source = registry::sourceOf(request.peer);
  const std::string message = registry::registrationMessage(*client, source.address);
  const std::string again = durable ? registry::refreshMessage(*client) : std::string();
  using enum registry::DurableStore::Outcome;
  registry::DurableStore::Outcome outcome = full;
  if (durable)
    outcome = co_await durable->keep(std::move(*client), request.peer);
  else if (clients.add(std::move(*client), source.client))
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
  auto refusals = std::make_shared<RefusalLog>();
  return [&clients, durable, refusals](const http::Request& request, http::Response& response) {
    return handleRegister(request, response, clients, durable, refusals);
  };
}

}  // namespace mapper::registration
