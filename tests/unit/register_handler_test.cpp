/*
 * Sends requests to the /register route in process and checks the reply bytes, the lines on
 * standard error and what the registry then holds. Most tests go through send, which builds the
 * route table around a registry owned by the test, so a test that reuses its registry sees earlier
 * registrations add up. Tests of single decisions take a new registry per case, while those about
 * capacity depend on the order of their requests. The last test first drives the refusal log with
 * invented times, then calls the route handler directly to see its timer work.
 */
#include "http/fields.hpp"
#include "http/refusal_log.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "service/routes.hpp"
#include "testing/reply.hpp"
#include "testing/route_call.hpp"
#include "testing/string_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace mapper {
namespace {

// Tests compare the stored result and its weight with payload objects written out by hand, so a
// change here must be made in those objects too.
const std::string kExample =
    R"({"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]})";
// The size cases send one and two bytes more than this, 1048577 and 1048578, and expect 413 for
// both.
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Exchange {
  testing::Reply reply;
  // False when the connection is to be closed after the reply, which the status table expects for
  // 413 alone.
  bool keepAlive = true;
  std::string log;  // what went to standard error
};

// One request through the /register route of the route table as the server runs it: its body
// policy decides what of the body the handler gets.
Exchange send(registry::Registry& registry, const settings::Settings& settings,
              std::string_view method, const std::string& body,
              std::optional<std::string> authorization = std::nullopt,
              std::string_view peer = "192.0.2.7") {
  const auto pages = service::preparePages().value();
  // The table is rebuilt for each request, but it works on the caller's registry, so registrations
  // outlast this call.
  const http::Router router = service::routeTable(settings, *pages, registry);
  testing::RouteCall call{.method = method, .path = "/register", .body = body, .peer = peer};
  // Without a value the field is left out altogether, which is not the same as sending it empty.
  if (authorization) call.fields.emplace_back("Authorization", *authorization);
  ::testing::internal::CaptureStderr();
  const auto sent = testing::callRoute(router, call);
  // This also ends the capture. GoogleTest allows one capture of standard error at a time, so it
  // must end before the next send begins.
  std::string log = ::testing::internal::GetCapturedStderr();
  auto reply = testing::parseReply(sent.bytes);
  // ASSERT_TRUE can't be used in a function that returns a value. An unreadable reply is therefore
  // reported here and replaced by a default Reply, so that the caller's own checks can still run.
  EXPECT_TRUE(reply) << sent.bytes;
  return {reply.value_or(testing::Reply{}), sent.keepAlive, std::move(log)};
}

std::size_t stored(const registry::Registry& registry) {
  // A null first argument with 0 asks from the very beginning, so the count covers all that the
  // registry holds.
  return registry.addedSince(nullptr, 0).stored;
}

// The cases fix the order of the checks: method, then token, then body. With the token s3cret and
// no Authorization, GET gets 405, and an oversized POST gets 401 instead of 413. The token must
// match in full, so s3cre and s3cretx both fail. The scheme may be in either case and be followed
// by several spaces, but not by a tab.
TEST(RegisterHandler, StatusAndMessageForEveryOutcome) {
  const struct {
    // The token is the one the server is configured with; empty means that registration needs
    // none.
    std::string method, body, token;
    std::optional<std::string> authorization;
    std::string status, message;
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
    // The body is cut to 40 characters so that a failing size case doesn't print a mebibyte of
    // spaces.
    SCOPED_TRACE(c.method + " " + c.body.substr(0, 40) + " token=" + c.token);
    // A new registry per case lets the stored count below be exactly 0 or 1.
    registry::Registry registry;
    settings::Settings settings;
    settings.registerToken = c.token;
    const Exchange exchange = send(registry, settings, c.method, c.body, c.authorization);
    EXPECT_EQ(exchange.reply.statusLine(), c.status);
    EXPECT_EQ(exchange.reply.body, c.message);
    EXPECT_EQ(exchange.keepAlive, !c.closes);
    const bool accepted = c.status.find(" 204 ") != std::string::npos;
    const bool challenged = c.status.find(" 401 ") != std::string::npos;
    const bool wrongMethod = c.status.find(" 405 ") != std::string::npos;
    // Comparing optionals also checks absence: a reply other than 405 must carry no Allow field at
    // all.
    EXPECT_EQ(exchange.reply.header("Allow"),
              wrongMethod ? std::optional<std::string>("POST") : std::nullopt);
    EXPECT_EQ(exchange.reply.header("WWW-Authenticate") == R"(Bearer realm="ipv6-mapper")",
              challenged);
    EXPECT_EQ(stored(registry), accepted ? 1u : 0u);
    // A refused registration leaves one line with the peer, never the token or the body; a
    // wrong method is no registration.
    const std::string status = c.status.substr(9, 3);
    // The first 20 characters are the date, the time and their spaces. substr throws when it
    // starts past the end, and a 405 logs nothing, hence the size check.
    const std::string logged = exchange.log.size() > 20 ? exchange.log.substr(20) : "";
    if (accepted)
      EXPECT_TRUE(logged.starts_with("neuer Client: ")) << logged;
    else if (status == "405")
      EXPECT_EQ(logged, "");
    else
      EXPECT_EQ(logged, "Registrierung abgelehnt (" + status + " " +
                            c.message.substr(0, c.message.size() - 1) + ") von 192.0.2.7\n");
    if (accepted) {
      // A 204 reply has no content, so it must describe none.
      EXPECT_EQ(exchange.reply.count("Content-Type"), 0u);
      EXPECT_EQ(exchange.reply.count("Content-Length"), 0u);
    } else {
      EXPECT_EQ(exchange.reply.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// A browser names the page that posts in Origin: only the service's own pages may register,
// while clients that send no Origin (PowerShell, curl) are served as before.
TEST(RegisterHandler, APostFromAnotherSitesPageIsRefused) {
  using Fields = std::vector<std::pair<std::string_view, std::string_view>>;
  const struct {
    Fields fields;
    // Decides whether the X-Forwarded fields count; the last case sends them without a proxy and
    // is refused.
    bool viaProxy;
    bool refused;
  } cases[] = {
      {{{"Host", "mapper:8080"}}, false, false},
      {{{"Host", "mapper:8080"}, {"Origin", "http://mapper:8080"}}, false, false},
      {{{"Host", "MAPPER:8080"}, {"Origin", "HTTP://Mapper:8080"}}, false, false},
      {{{"Host", "mapper"}, {"Origin", "http://mapper:80"}}, false, false},
      {{{"Host", "[fd00::1]:8080"}, {"Origin", "http://[FD00::1]:8080"}}, false, false},
      {{{"Host", "mapper:8080"}, {"Origin", "http://evil.example"}}, false, true},
      {{{"Host", "mapper:8080"}, {"Origin", "http://mapper:8081"}}, false, true},
      {{{"Host", "mapper:8080"}, {"Origin", "https://mapper:8080"}}, false, true},
      {{{"Host", "mapper:8080"}, {"Origin", "null"}}, false, true},
      {{{"Host", "mapper:8080"}, {"Origin", "http://mapper:8080/"}}, false, true},
      {{{"Host", "mapper:8080"}, {"Origin", "http://x@mapper:8080"}}, false, true},
      {{{"Origin", "http://mapper:8080"}}, false, true},
      // Behind a trusted proxy the origin is what the proxy was asked for.
      {{{"Host", "127.0.0.1:8080"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "mapper.lan"},
        {"Origin", "https://mapper.lan"}},
       true,
       false},
      {{{"Host", "mapper.lan"},
        {"X-Forwarded-Proto", "https"},
        {"Origin", "https://mapper.lan:443"}},
       true,
       false},
      {{{"Host", "mapper.lan"}, {"X-Forwarded-Proto", "https"}, {"Origin", "http://mapper.lan"}},
       true,
       true},
      {{{"Host", "mapper.lan"}, {"X-Forwarded-Proto", "gopher"}, {"Origin", "http://mapper.lan"}},
       true,
       true},
      // From anyone else those fields are the client's own words.
      {{{"Host", "mapper.lan"},
        {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "evil.example"},
        {"Origin", "https://evil.example"}},
       false,
       true},
  };
  const auto pages = service::preparePages().value();
  // The default settings ask for no token, so a refusal here can come only from the origin.
  const settings::Settings settings;
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.fields)
      trace.append(name).append(": ").append(value).append("; ");
    SCOPED_TRACE(trace);
    registry::Registry registry;
    const http::Router router = service::routeTable(settings, *pages, registry);
    const testing::RouteCall call{.method = "POST",
                                  .path = "/register",
                                  .fields = c.fields,
                                  .body = kExample,
                                  .peer = "192.0.2.7",
                                  .viaTrustedProxy = c.viaProxy};
    ::testing::internal::CaptureStderr();
    const auto reply = testing::parseReply(testing::callRoute(router, call).bytes);
    // The capture ends before the assertion below, which may leave the test and would otherwise
    // leave standard error captured for the tests after it.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    if (c.refused) {
      EXPECT_EQ(reply->statusLine(), "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(reply->body, "Registrierung von fremder Seite abgelehnt\n");
      EXPECT_TRUE(
          log.ends_with("Registrierung abgelehnt (403 Registrierung von fremder Seite abgelehnt) "
                        "von 192.0.2.7\n"))
          << log;
    } else {
      EXPECT_EQ(reply->statusLine(), "HTTP/1.1 204 No Content");
    }
    EXPECT_EQ(stored(registry), c.refused ? 0u : 1u);
  }
}

TEST(RegisterHandler, EachRegistrationIsStoredAndLoggedOnce) {
  registry::Registry registry;
  const settings::Settings settings;
  // The same body from the same peer is sent twice: a repeat is kept as a registration of its own
  // and logged again.
  for (int i = 0; i < 2; ++i) {
    const Exchange exchange = send(registry, settings, "POST", kExample);
    EXPECT_EQ(exchange.reply.statusLine(), "HTTP/1.1 204 No Content");
    // "YYYY/MM/DD HH:MM:SS " then the message, as one line.
    ASSERT_GT(exchange.log.size(), 20u);
    EXPECT_EQ(exchange.log.substr(20),
              "neuer Client: PC1015 → DUIDs=[00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55] "
              "IAIDs=[7] von 192.0.2.7\n");
  }
  const registry::payload expected{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}};
  const auto added = registry.addedSince(nullptr, 0);
  // Asserted, not just expected, because the lines below index both entries.
  ASSERT_EQ(added.clients.size(), 2u);
  EXPECT_EQ(*added.clients[0], expected);
  EXPECT_EQ(*added.clients[1], expected);

  // In the raw string \n and \r are JSON escapes, which decode to real control characters. The log
  // must write them as escapes again, or a hostname could start a line of its own.
  const Exchange forged = send(registry, settings, "POST", R"({"hostname":"a\nb","duids":["\r"]})");
  ASSERT_GT(forged.log.size(), 20u);
  EXPECT_EQ(forged.log.substr(20), "neuer Client: a\\nb → DUIDs=[\\r] IAIDs=[] von 192.0.2.7\n");
}

// Built by appending: g++ 12 warns falsely about "10.0.0." + std::to_string(i).
std::string hostAddress(int i) {
  // i must stay within 0 to 255 to give a valid address. Different values count as different
  // clients, since IPv4 addresses aren't grouped.
  std::string address = "10.0.0.";
  return address.append(std::to_string(i));
}

TEST(RegisterHandler, AFullRegistryRefusesAndKeepsWhatItHas) {
  // Must equal what kExample decodes to, as the budget below is computed from its weight.
  const registry::payload example{"PC1015", {"00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"}, {7}};
  const registry::payload small{"PC", {}, {}};
  // Each client's share holds the example once; all of them together leave room for the
  // small one, not for the example again.
  const registry::Registry probe;
  registry::Registry registry(
      {}, kLimits.registry.clientPart * probe.weight(example) + probe.weight(small));
  const settings::Settings settings;
  // Each request needs an address of its own: a second example from one client would exceed that
  // client's share before the registry is full.
  for (int i = 0; i < static_cast<int>(kLimits.registry.clientPart); ++i)
    ASSERT_EQ(send(registry, settings, "POST", kExample, {}, hostAddress(i)).reply.statusLine(),
              "HTTP/1.1 204 No Content");
  // The default peer holds nothing yet, so this refusal comes from the total budget and not from
  // the peer's share.
  const Exchange refused = send(registry, settings, "POST", kExample);
  EXPECT_EQ(refused.reply.statusLine(), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused.reply.body, "Registrierung voll\n");
  ASSERT_GT(refused.log.size(), 20u);
  EXPECT_EQ(refused.log.substr(20),
            "Registrierung abgelehnt (503 Registrierung voll) von 192.0.2.7\n");
  // The same peer now gets in with the small registration, which fills the budget exactly: the
  // limit itself is still allowed, and the refusal before it used up nothing.
  EXPECT_EQ(send(registry, settings, "POST", R"({"hostname":"PC"})").reply.statusLine(),
            "HTTP/1.1 204 No Content");
  EXPECT_EQ(stored(registry), kLimits.registry.clientPart + 1);
}

// One client may hold a 64th of the budget: beyond it that client alone is refused, however
// many addresses of its IPv6 /64 it sends from, and IPv4 on the dual-stack socket is the same
// client as plain IPv4. Every stored registration names the address it came from.
TEST(RegisterHandler, OneClientHoldsItsShareOnly) {
  // Each share holds three empty registrations; each still costs its record.
  registry::Registry registry(
      {}, 3 * kLimits.registry.clientPart * registry::Registry().weight(registry::payload{}));
  const settings::Settings settings;
  // The steps share one registry, so their order matters: a client's fourth registration is the
  // one refused.
  const struct {
    std::string peer, status;
  } steps[] = {
      {"2001:db8:1:2::10", "HTTP/1.1 204 No Content"},
      {"2001:db8:1:2:a:b:c:d", "HTTP/1.1 204 No Content"},
      {"192.0.2.7", "HTTP/1.1 204 No Content"},
      {"2001:db8:1:2:ffff::1", "HTTP/1.1 204 No Content"},
      {"2001:db8:1:2::10", "HTTP/1.1 503 Service Unavailable"},  // its /64 is full
      {"2001:db8:1:3::10", "HTTP/1.1 204 No Content"},           // the next /64 is not
      {"::ffff:192.0.2.7", "HTTP/1.1 204 No Content"},
      {"192.0.2.7", "HTTP/1.1 204 No Content"},
      {"::ffff:192.0.2.7", "HTTP/1.1 503 Service Unavailable"},
      {"192.0.2.8", "HTTP/1.1 204 No Content"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.peer);
    // An empty object decodes to the empty payload whose weight set the budget. Its missing
    // hostname leaves two spaces before the arrow in the log.
    const Exchange exchange = send(registry, settings, "POST", "{}", {}, step.peer);
    EXPECT_EQ(exchange.reply.statusLine(), step.status);
    ASSERT_GT(exchange.log.size(), 20u);
    // A stored registration is logged with the mapped address in plain IPv4 form, without the
    // seven characters of "::ffff:", while a refusal shows the peer as it was given.
    const std::string plain = step.peer.starts_with("::ffff:") ? step.peer.substr(7) : step.peer;
    EXPECT_EQ(exchange.log.substr(20),
              step.status.ends_with("204 No Content")
                  ? "neuer Client:  → DUIDs=[] IAIDs=[] von " + plain + "\n"
                  : "Registrierung abgelehnt (503 Registrierung voll) von " + step.peer + "\n");
  }
  EXPECT_EQ(stored(registry), 8u);
}

// A flood of refusals writes a few lines per second and status, then how many it left out:
// when the next refusal of that status comes after the second, or when a timer ends it.
TEST(RegisterHandler, RefusalsAreLoggedWithinBounds) {
  using Clock = http::RefusalLog::Clock;
  http::RefusalLog refusals;
  const Clock::time_point t0{};
  // Times are passed in, so whole seconds go by without waiting.
  const auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  const auto unauthorized = [](std::string_view peer) {
    return http::Refused{"Registrierung abgelehnt", "401", "nicht autorisiert", peer};
  };
  std::vector<std::string> written;
  std::optional<Clock::time_point> flushAt;
  // Eight refusals between 0 and 70 ms: five are written and three only counted. The counts 3, 2
  // and 15 in the expected texts assume five lines per second and must be changed along with that
  // limit.
  for (int i = 0; i < 8; ++i) {
    auto lines = refusals.refuse(unauthorized("192.0.2.7"), at(i * 10));
    written.insert(written.end(), lines.now.begin(), lines.now.end());
    if (lines.flushAt) flushAt = lines.flushAt;
  }
  // Another status has lines of its own.
  const auto other = refusals.refuse(
      {"Registrierung abgelehnt", "400", "ungültiges JSON", "2001:db8::1"}, at(100));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kLimits.log.linesPerSecond));
  EXPECT_EQ(written[0], "Registrierung abgelehnt (401 nicht autorisiert) von 192.0.2.7");
  EXPECT_EQ(other.now, std::vector<std::string>{
                           "Registrierung abgelehnt (400 ungültiges JSON) von 2001:db8::1"});
  // The second runs from the first refusal at 0 ms, not from the latest at 70 ms.
  EXPECT_EQ(flushAt, at(1000));
  // A flush that comes too early writes nothing and keeps the count for the next one.
  EXPECT_TRUE(refusals.flush(at(999)).empty());
  EXPECT_EQ(
      refusals.flush(at(1000)),
      std::vector<std::string>{"Registrierung abgelehnt (401): 3 weitere nicht protokolliert"});
  // The count was cleared when it was written, so it isn't reported twice.
  EXPECT_TRUE(refusals.flush(at(2000)).empty());

  // Without the timer, the next refusal after the second says it first.
  for (int i = 0; i < 7; ++i) refusals.refuse(unauthorized(""), at(3000 + i));
  // Of the seven refusals from 3000 ms on, two were left out. The one at 4000 ms, exactly a second
  // after the first, writes that count and then its own line. An empty peer is logged as
  // "unbekannt".
  EXPECT_EQ(
      refusals.refuse(unauthorized(""), at(4000)).now,
      (std::vector<std::string>{"Registrierung abgelehnt (401): 2 weitere nicht protokolliert",
                                "Registrierung abgelehnt (401 nicht autorisiert) von unbekannt"}));

  // Through the route, the timer writes the count once the flood is over.
  registry::Registry registry;
  settings::Settings settings;
  settings.registerToken = "s3cret";
  const auto pages = service::preparePages().value();
  const http::Router router = service::routeTable(settings, *pages, registry);
  ::testing::internal::CaptureStderr();
  // The coroutine reaches its captures through the lambda object, which lives until the end of
  // this statement, so runTask must not return before the coroutine is done. It must also wait for
  // the timer, whose line is expected in the log below.
  testing::runTask([&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      // Left empty, so no Authorization is sent and the configured token makes each request a 401.
      http::Fields fields;
      http::Request request;
      request.method = "POST";
      request.path = "/register";
      request.fields = &fields;
      // Calling the handler directly skips the body policy that callRoute applies, so its verdict
      // is set by hand.
      request.bodyStatus = http::BodyStatus::refused;
      testing::StringSink sink;
      http::Response response(sink, {.version = 11});
      // The requests run one after another, and the expected counts hold only if all twenty fall
      // within the same second.
      co_await router.find("/register").handler(request, response);
    }
  }());
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (char c : log) lines += c == '\n';
  // The written refusals plus the one line with the count, 20 - 5 = 15.
  EXPECT_EQ(lines, static_cast<std::size_t>(kLimits.log.linesPerSecond) + 1) << log;
  EXPECT_NE(log.find("Registrierung abgelehnt (401): 15 weitere nicht protokolliert\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace mapper
