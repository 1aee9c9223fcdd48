// Registration over real connections: the answers on the wire, the body bound, and many
// clients registering at once with nothing lost or doubled.

#include "server_fixture.hpp"

#include "service/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mapper::test {
namespace {

// Drives the service's own routes through raw connections and checks both ends: the reply that
// comes back and what the registry holds afterwards. The fixture builds settings, pages and
// registry; a test may alter the settings, then calls start(), then opens clients on the server's
// port. Registrations are framed by post(), and the registry is read directly to tell a refused
// one from a stored one.
const std::string kExample =
    R"({"hostname":"PC1015","duids":["00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55"],"iaids":[7]})";

// Each extra header must bring its own CRLF, since the text is spliced in unchanged before
// Content-Length. The length counts bytes, not characters, which matters for bodies beyond ASCII.
std::string post(std::string_view body, std::string_view extraHeaders = "") {
  std::string request = "POST /register HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";
  request.append(extraHeaders);
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

// The service's own routes on an ephemeral port.
class RegisterServer : public ::testing::Test {
 protected:
  // Call it after the last change to settings_, because the routes are built from them here; the
  // token test sets registerToken first for that reason.
  void start() {
    router_ = service::routeTable(settings_, *pages_, registry_);
    server_.emplace(router_, 4);
  }

  settings::Settings settings_ = [] {
    settings::Settings settings;
    settings.ulaPrefix = "fd12:3456:789A:BCDE::";
    settings.dhcpServer = "dhcp01";
    settings.dhcpDomain = "corp.lan";
    return settings;
  }();
  std::shared_ptr<const service::Pages> pages_ = service::preparePages().value();
  // Must stay below settings_ and pages_: members are initialised in order, and the weigher is
  // built from both.
  registry::Registry registry_{service::registrationWeigher(settings_, *pages_)};
  http::Router router_;
  // Declared last and so destroyed first: the server is gone before the router, registry and pages
  // behind it.
  std::optional<TestServer> server_;
};

TEST_F(RegisterServer, RegisteredClientAppearsOnTheDhcp6Page) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send("GET /register HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 405u);
  EXPECT_EQ(refused->body, "nur POST erlaubt\n");

  ASSERT_TRUE(client.send(post(kExample)));
  auto accepted = client.read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 204u);
  EXPECT_EQ(accepted->body, "");
  EXPECT_EQ(accepted->count("Content-Type"), 0u);
  // HTTP forbids Content-Length on a 204, which has no body to measure.
  EXPECT_EQ(accepted->count("Content-Length"), 0u);

  ASSERT_TRUE(client.send("GET /dhcp6 HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto page = client.read();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_NE(page->body.find(
                "Add-DhcpServerv6Reservation -ComputerName dhcp01 -Prefix fd12:3456:789A:BCDE:: "
                "-IPAddress fd12:3456:789A:BCDE::ac10:a0f "
                "-ClientDuid 00-01-00-01-2A-3B-4C-5D-00-11-22-33-44-55 -Iaid 7 "
                "-Name PC1015.corp.lan -Description \"Auto-reserved after rollout\""),
            std::string::npos)
      << page->body;
}

TEST_F(RegisterServer, BodyOverOneMebibyteIsRefusedAndTheConnectionCloses) {
  start();
  // The JSON object is 21 bytes long, so the spaces fill the body to exactly the limit, and one
  // more space below tips it over. Trailing blanks are valid JSON, so size alone separates the two
  // requests.
  const std::string justFits =
      R"({"hostname":"PC1015"})" + std::string(kLimits.bodies.registration - 21, ' ');
  RawClient fits(server_->port());
  ASSERT_TRUE(fits.send(post(justFits)));
  auto accepted = fits.read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 204u);

  RawClient tooLong(server_->port());
  ASSERT_TRUE(tooLong.send(post(justFits + " ")));
  auto refused = tooLong.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413u);
  EXPECT_EQ(refused->body, "Anfrage zu groß\n");
  EXPECT_TRUE(tooLong.closed());
  EXPECT_EQ(registry_.addedSince(nullptr, 0).stored, 1u);
}

TEST_F(RegisterServer, WithATokenStrangersAreRefusedBeforeTheirBodyIsRead) {
  settings_.registerToken = "s3cret";
  start();
  RawClient stranger(server_->port());
  // Announces a body that never comes: the answer must not wait for it.
  ASSERT_TRUE(
      stranger.send("POST /register HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n"));
  auto refused = stranger.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "nicht autorisiert\n");

  RawClient known(server_->port());
  ASSERT_TRUE(known.send(post(kExample, "Authorization: Bearer s3cret\r\n")));
  auto accepted = known.read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 204u);
}

// One registration that would make the page many gigabytes is refused whole, and the page
// stays as it was.
TEST_F(RegisterServer, ARegistrationThatWouldOutgrowTheBudgetIsRefused) {
  start();
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(post(kExample)));
  const auto accepted = client.read();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 204u);
  ASSERT_TRUE(client.send("GET /dhcp6 HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto before = client.read();
  ASSERT_TRUE(before);

  std::string hostile = R"({"hostname":")";
  for (int i = 0; i < 100000; ++i) hostile += "\u2039";
  hostile += R"(","duids":["00-01"],"iaids":[0)";
  for (int i = 1; i < 50000; ++i) hostile += ",0";
  hostile += "]}";
  ASSERT_TRUE(client.send(post(hostile)));
  const auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "Registrierung voll\n");
  EXPECT_EQ(registry_.addedSince(nullptr, 0).stored, 1u);

  ASSERT_TRUE(client.send("GET /dhcp6 HTTP/1.1\r\nHost: h\r\n\r\n"));
  const auto after = client.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, before->body);
}

TEST_F(RegisterServer, ConcurrentRegistrationsAreEachStoredOnce) {
  start();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  // One slot per thread, sized up front, lets the threads count without a lock.
  std::vector<int> failures(kThreads, 0);
  {
    // A jthread joins when destroyed, so the end of this block waits for the clients before
    // failures and the registry are read.
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        RawClient client(server_->port());
        for (int i = 0; i < kPerThread; ++i) {
          std::string name = std::to_string(t);
          // Thread 3 at i = 17 sends "T3-17"; no two requests share a name, so 8 threads of 200
          // make 1600 names.
          name.insert(0, 1, 'T').append(1, '-').append(std::to_string(i));
          const auto body =
              R"({"hostname":")" + name + R"(","duids":["d"],"iaids":[)" + std::to_string(i) + "]}";
          const bool sent = client.send(post(body));
          const auto response = sent ? client.read() : std::nullopt;
          if (!response || response->status != 204) ++failures[t];
        }
      });
    }
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

  std::map<std::string, int> seen;
  for (const registry::payload* client : registry_.addedSince(nullptr, 0).clients)
    ++seen[client->Hostname];
  // The size shows that none was lost, the counts below that none was doubled; neither check
  // covers the other.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kPerThread});
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

}  // namespace
}  // namespace mapper::test
