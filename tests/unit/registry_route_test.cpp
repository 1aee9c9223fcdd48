/*
 * Runs the /register handler in memory, without a socket, and checks what the client would
 * receive, what reaches standard error and what the registry holds afterwards. The send function
 * is the path for each request: it builds the route table from the settings, delivers the body
 * under the route's policy, runs the handler on a private io_context and returns an Exchange. The
 * registry belongs to the test and is passed by reference, so registrations add up over several
 * sends, while response, sink and event loop are new each time.
 */
#include "service/routes.hpp"
#include "testing/body.hpp"
#include "testing/string_sink.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

namespace mapper {
namespace {

const std::string kExample =
    R"({"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]})";
// The table below sends bodies one and two bytes longer than this, and expects 413 for both.
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Exchange {
  std::string bytes;  // the whole response as sent
  bool keepAlive = true;
  std::string log;  // what went to standard error
};

// One request through the /register route of the route table as the server runs it: its body
// policy decides what of the body the handler gets.
Exchange send(Registry& registry, const Settings& settings, std::string_view method,
              const std::string& body, std::optional<std::string> authorization = std::nullopt) {
  // Built anew for each call, so the token and the registry the caller passes are the ones this
  // request meets.
  const auto pages = web::preparePages().value();
  const http::Router router = routeTable(settings, *pages, registry);
  const http::Route& route = router.find("/register");

  http::Fields fields;
  if (authorization) fields.add("Authorization", *authorization);
  http::Request request;
  request.method = method;
  request.target = request.path = "/register";
  // The request holds only a pointer, so the fields have to live until io.run() has returned.
  request.fields = &fields;
  testing::deliverBody(route.body, request, body);

  testing::StringSink sink;
  http::Response response(sink, {});
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  // This only queues the coroutine; nothing runs before io.run(). The lambda captures by
  // reference, which works because run() returns while the locals are still in scope.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await route.handler(request, response);
        // Has to follow the handler and come before the sink is read, so that the bytes are those
        // of a completed response.
        co_await response.finish();
      },
      boost::asio::detached);
  io.run();
  return {sink.bytes, response.keepAlive(), ::testing::internal::GetCapturedStderr()};
}

std::string statusLine(const std::string& bytes) {
  // Without a CRLF, find gives npos and the whole text is returned, which then shows up in the
  // failed comparison.
  return bytes.substr(0, bytes.find("\r\n"));
}
std::string bodyOf(const std::string& bytes) {
  // Needs a response with the blank line that ends the headers; the 4 skips that CRLF CRLF, so a
  // 204 yields an empty string.
  return bytes.substr(bytes.find("\r\n\r\n") + 4);
}

std::size_t stored(const Registry& registry) {
  return registry.addedSince(nullptr, 0).stored;
}

// The rows also fix the order of the checks: GET with a token configured but none sent gets 405,
// so the method comes before the token, and an oversized body without a token gets 401, so the
// token comes before the size.
TEST(RegisterRoute, StatusAndMessageForEveryOutcome) {
  const struct {
    std::string method, body, token;
    // Empty means no Authorization header is sent at all, which differs from sending one with an
    // empty value.
    std::optional<std::string> authorization;
    std::string status, message;
    // Only the 413 rows expect the connection to close; the 401 for an equally large body keeps it
    // open.
    bool closes;
  } cases[] = {
      {"GET", "", "", {}, "HTTP/1.1 405 Method Not Allowed", "nur POST erlaubt\n", false},
      {"post", kExample, "", {}, "HTTP/1.1 405 Method Not Allowed", "nur POST erlaubt\n", false},
      {"PUT", kExample, "", {}, "HTTP/1.1 405 Method Not Allowed", "nur POST erlaubt\n", false},
      {"POST", "", "", {}, "HTTP/1.1 400 Bad Request", "ungültiges JSON\n", false},
      {"POST", R"({"iaids":[-1]})", "", {}, "HTTP/1.1 400 Bad Request", "ungültiges JSON\n", false},
      {"POST",
       std::string(kMiB + 1, ' '),
       "",
       {},
       "HTTP/1.1 413 Payload Too Large",
       "Anfrage zu groß\n",
       true},
      {"POST",
       std::string(kMiB + 2, ' '),
       "",
       {},
       "HTTP/1.1 413 Payload Too Large",
       "Anfrage zu groß\n",
       true},
      // Without a configured token any Authorization is ignored.
      {"POST", kExample, "", "Bearer whatever", "HTTP/1.1 204 No Content", "", false},
      {"POST", kExample, "s3cret", {}, "HTTP/1.1 401 Unauthorized", "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "Bearer s3cre", "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "Bearer s3cretx", "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "Bearer  s3cret", "HTTP/1.1 204 No Content", "", false},
      {"POST", kExample, "s3cret", "Bearer\ts3cret", "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "Bearers3cret", "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "Bearer", "HTTP/1.1 401 Unauthorized", "nicht autorisiert\n",
       false},
      {"POST", kExample, "s3cret", "Basic s3cret", "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n", false},
      {"POST", kExample, "s3cret", "s3cret", "HTTP/1.1 401 Unauthorized", "nicht autorisiert\n",
       false},
      // A stranger's oversized body is refused for the token, before it is read.
      {"POST",
       std::string(kMiB + 1, ' '),
       "s3cret",
       {},
       "HTTP/1.1 401 Unauthorized",
       "nicht autorisiert\n",
       false},
      {"GET", "", "s3cret", {}, "HTTP/1.1 405 Method Not Allowed", "nur POST erlaubt\n", false},
      {"POST", kExample, "s3cret", "Bearer s3cret", "HTTP/1.1 204 No Content", "", false},
      {"POST", kExample, "s3cret", "bearer s3cret", "HTTP/1.1 204 No Content", "", false},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters, since some bodies are over a mebibyte long.
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 40) + " token=" + c.token);
    // A new registry for each row, so the count checked below is 0 or 1 and owes nothing to
    // earlier rows.
    Registry registry;
    Settings settings;
    settings.registerToken = c.token;
    const Exchange exchange = send(registry, settings, c.method, c.body, c.authorization);
    EXPECT_EQ(statusLine(exchange.bytes), c.status);
    EXPECT_EQ(bodyOf(exchange.bytes), c.message);
    EXPECT_EQ(exchange.keepAlive, !c.closes);
    const bool accepted = c.status.find(" 204 ") != std::string::npos;
    const bool challenged = c.status.find(" 401 ") != std::string::npos;
    // The CRLF on both sides makes this match a complete header line, not part of another one.
    EXPECT_EQ(exchange.bytes.find("\r\nWWW-Authenticate: Bearer realm=\"ipv6-mapper\"\r\n") !=
                  std::string::npos,
              challenged);
    EXPECT_EQ(stored(registry), accepted ? 1u : 0u);
    EXPECT_EQ(exchange.log.empty(), !accepted) << exchange.log;
    if (accepted) {
      EXPECT_EQ(exchange.bytes.find("Content-Type"), std::string::npos);
      EXPECT_EQ(exchange.bytes.find("Content-Length"), std::string::npos);
    } else {
      EXPECT_NE(exchange.bytes.find("Content-Type: text/plain; charset=utf-8\r\n"),
                std::string::npos);
    }
  }
}

// The registry used here does not merge repeats: the same body sent twice gives two equal entries
// and one log line per request.
TEST(RegisterRoute, EachRegistrationIsStoredAndLoggedOnce) {
  Registry registry;
  const Settings settings;
  for (int i = 0; i < 2; ++i) {
    const Exchange exchange = send(registry, settings, "POST", kExample);
    EXPECT_EQ(statusLine(exchange.bytes), "HTTP/1.1 204 No Content");
    // "YYYY/MM/DD HH:MM:SS " then the message, as one line.
    ASSERT_GT(exchange.log.size(), 20u);
    // The timestamp prefix takes 10 + 1 + 8 + 1 = 20 characters. The assertion before keeps substr
    // from throwing on a shorter log.
    EXPECT_EQ(exchange.log.substr(20),
              "neuer Client: PC1015 → DUIDs=[00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55]\n");
  }
  const payload expected{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}};
  const auto added = registry.addedSince(nullptr, 0);
  ASSERT_EQ(added.clients.size(), 2u);
  EXPECT_EQ(*added.clients[0], expected);
  EXPECT_EQ(*added.clients[1], expected);

  // In the raw string \n and \r are JSON escapes, so decoding turns them into real control
  // characters, which the log must write escaped again.
  const Exchange forged = send(registry, settings, "POST", R"({"hostname":"a\nb","duids":["\r"]})");
  ASSERT_GT(forged.log.size(), 20u);
  EXPECT_EQ(forged.log.substr(20), "neuer Client: a\\nb → DUIDs=[\\r]\n");
}

TEST(RegisterRoute, AFullRegistryRefusesAndKeepsWhatItHas) {
  const payload example{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}};
  const payload small{"PC", {}, {}};
  // Room for the example and the small one, not for the example twice.
  const Registry probe;
  // After the first example exactly the weight of the small one is left: the second example does
  // not fit, the small one fills the registry to its limit.
  Registry registry({}, probe.weight(example) + probe.weight(small));
  const Settings settings;
  EXPECT_EQ(statusLine(send(registry, settings, "POST", kExample).bytes),
            "HTTP/1.1 204 No Content");
  const Exchange refused = send(registry, settings, "POST", kExample);
  EXPECT_EQ(statusLine(refused.bytes), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(bodyOf(refused.bytes), "Registrierung voll\n");
  EXPECT_EQ(refused.log, "");
  // Accepted only if the limit itself may be reached and the refused request used up none of the
  // room.
  EXPECT_EQ(statusLine(send(registry, settings, "POST", R"({"hostname":"PC"})").bytes),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(stored(registry), 2u);
}

TEST(RegisterRoute, EmptyRegistrationsAreBoundedToo) {
  // Each empty registration still costs its record, so a flood of them fills the registry.
  Registry registry({}, 3 * Registry().weight(payload{}));
  const Settings settings;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(statusLine(send(registry, settings, "POST", "{}").bytes), "HTTP/1.1 204 No Content");
  // A 503 here, not a 400, shows that null passes as valid JSON and is refused only for lack of
  // room.
  EXPECT_EQ(statusLine(send(registry, settings, "POST", "null").bytes),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(stored(registry), 3u);
}

}  // namespace
}  // namespace mapper
