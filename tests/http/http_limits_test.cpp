// What the server lets go of: stalled heads and bodies, clients that stop reading, idle
// connections, a lingering close that reads for its time and no longer, and requests over the
// global byte bound. The limits are milliseconds here; the client gives up on the server after five
// seconds.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

namespace mapper::test {
namespace {

using namespace std::chrono_literals;

const std::string kRequest = "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n";

constexpr ServerLimits kShort{.requestStall = 200ms,
                              .responseStall = 200ms,
                              .idle = 400ms,
                              .linger = 200ms,
                              .requestHead = 300ms};

TEST(HttpLimits, StalledConnectionsAreClosedWithoutAnswer) {
  const auto router = testRouter();
  TestServer server(router, 2, kShort);
  const struct {
    const char* name;
    std::string sent;
    bool answered;  // one whole response comes first
  } cases[] = {
      {"head stalls", "GET /echo HTTP/1.1\r\nHo", false},
      {"body stalls", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", false},
      {"chunked body stalls",
       "POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", false},
      {"new connection says nothing", "", false},
      {"idle after a response", kRequest, true},
      {"idle after a part of an empty line", kRequest + "\r", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.sent));
    if (c.answered) {
      const auto response = client.read();
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, 200);
    }
    EXPECT_TRUE(client.closed());
  }
}

TEST(HttpLimits, ProgressAndIdlenessWithinTheLimitsKeepTheConnection) {
  const auto router = testRouter();
  TestServer server(router, 2, {.requestStall = 100ms, .responseStall = 100ms, .idle = 10s});
  RawClient client(server.port());
  // Many times the request limit in all, but never that long without a byte.
  for (const char c : kRequest) {
    ASSERT_TRUE(client.send(std::string(1, c)));
    std::this_thread::sleep_for(25ms);
  }
  auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  // Waiting for the next request is idleness, which has a limit of its own.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(client.send(kRequest));
  response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(HttpLimits, AHeadMustBeWholeByItsDeadlineHoweverSteadilyItDrips) {
  const auto router = testRouter();
  TestServer server(router, 2, {.requestStall = 200ms, .idle = 10s, .requestHead = 500ms});
  // A new connection is there to send a request; it does not get the idle time of one that has.
  RawClient silent(server.port());
  EXPECT_TRUE(silent.closed());

  // A byte every 50 ms never stalls, yet the head is let go once its deadline has passed.
  RawClient dripping(server.port());
  std::string head = "GET /echo HTTP/1.1\r\nX-Pad: " + std::string(100, 'a');
  bool sending = true;
  for (std::size_t i = 0; i < head.size() && sending; ++i) {
    sending = dripping.send(head.substr(i, 1));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(sending);

  // A kept-alive connection waits for its next request as long as idleness allows.
  RawClient kept(server.port());
  ASSERT_TRUE(kept.send(kRequest));
  ASSERT_TRUE(kept.read());
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(kept.send(kRequest));
  const auto response = kept.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
}

TEST(HttpLimits, AClientThatStopsReadingIsLetGoAndTheProducerStops) {
  http::Router router = testRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  TestServer server(router, 2, kShort);
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /endless HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(eventually([&] { return endless.ended.load(); }));
  // What the socket buffers held arrives, then the stream ends mid-response.
  EXPECT_FALSE(client.read());
  EXPECT_FALSE(client.timedOut());
}

// After the last response the server reads on for the linger's whole time, so bytes the client
// still sends meanwhile are taken rather than answered with a reset; then it closes.
TEST(HttpLimits, TheLingeringCloseReadsForItsWholeTimeThenEnds) {
  const auto router = testRouter();
  TestServer server(router, 2, {.requestStall = 200ms, .idle = 400ms, .linger = 1500ms});
  RawClient client(server.port());
  ASSERT_TRUE(client.send("GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  const auto response = client.read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Connection"), "close");
  // A byte every 20 ms is progress and far below the linger's byte bound. A server that closed
  // at once, or after its first read, would reset the connection and fail the next send.
  using Clock = std::chrono::steady_clock;
  const auto lingering = Clock::now();
  bool sending = true;
  while (sending && Clock::now() - lingering < 500ms) {
    sending = client.send("x");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sending);
  // Only the linger's time limit ends it, after which the sends fail.
  for (int i = 0; i < 250 && sending; ++i) {
    sending = client.send("x");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(sending);
}

TEST(HttpLimits, RequestsBeyondTheGlobalBoundAre503AndEveryByteIsGivenBack) {
  constexpr std::size_t kBound = 64 * 1024;
  const auto router = testRouter();
  // One worker, so each connection's end is handled before the next connection's reads.
  TestServer server(router, 1, {.requestBytes = kBound, .peerRequestBytes = kBound});

  RawClient holder(server.port());
  const std::string held = headOfSize(40 * 1024);
  ASSERT_TRUE(holder.send(held.substr(0, held.size() - 2)));

  // Once the holder's bytes are in, a request of 30 KiB no longer fits.
  std::optional<testing::Reply> refused;
  for (int attempt = 0; attempt < 200 && !refused; ++attempt) {
    RawClient other(server.port());
    ASSERT_TRUE(other.send(headOfSize(30 * 1024)));
    auto response = other.read();
    ASSERT_TRUE(response);
    if (response->status == 200) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    refused = response;
    EXPECT_TRUE(other.closed());
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("Connection"), "close");
  EXPECT_EQ(refused->body, "Service Unavailable\n");

  // The holder's request still fits, and once done it holds nothing.
  ASSERT_TRUE(holder.send("\r\n"));
  const auto answer = holder.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  // A request of exactly the bound fits only if every other byte was given back.
  const struct {
    std::size_t size;
    unsigned status;
  } cases[] = {{kBound, 200}, {kBound + 1, 503}, {kBound, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(headOfSize(c.size)));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
}

TEST(HttpLimits, AHeadOfManyTinyFieldsCountsWhatItsFieldsTake) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const auto router = testRouter();
  TestServer server(router, 1, {.requestBytes = 2 * kMiB, .peerRequestBytes = 2 * kMiB});
  // The same 1 MiB of head bytes; as the shortest field lines, their index of fields alone
  // takes several times what the head takes on the wire.
  const struct {
    const char* name;
    std::string head;
    unsigned status;
  } cases[] = {
      {"long fields", headOfSize(kMiB), 200},
      {"shortest fields", headOfSize(kMiB, 11), 503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(c.head));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }
}

// Each client gets a share of the bound, and a head being answered stays counted in both until
// its response is done; small requests may take the part of the bound that large ones cannot,
// so readers that take their answers slowly lock out neither another client nor small requests.
// Every such 503 is logged with the client's address.
TEST(HttpLimits, AnsweredHeadsStayCountedAndSmallRequestsKeepAReserve) {
  constexpr std::size_t kKiB = 1024;
  http::Router router = testRouter();
  EndlessRoutes endless;
  endless.addTo(router);
  // Large requests may fill 96 KiB of the 128 KiB, small ones (16 KiB at most) all of it.
  TestServer server(router, 1,
                    {.requestBytes = 128 * kKiB,
                     .peerRequestBytes = 48 * kKiB,
                     .smallRequestBytes = 16 * kKiB,
                     .requestReserve = 32 * kKiB});
  ::testing::internal::CaptureStderr();

  // Heads of 40 KiB answered by responses that never end, as readers that do not read.
  std::vector<std::unique_ptr<RawClient>> readers;
  for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
    readers.push_back(std::make_unique<RawClient>(server.port(), from));
    std::string head = "GET /endless HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    head.append(40 * kKiB - head.size() - 4, 'a').append("\r\n\r\n");
    ASSERT_TRUE(readers.back()->send(head));
    const auto response = readers.back()->read(true);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->status, 200);
  }

  const struct {
    const char* from;
    std::size_t head;
    unsigned status;
  } cases[] = {
      {"127.0.0.4", 17 * kKiB, 503},  // large: 80 KiB held, and 96 KiB is all it may fill
      {"127.0.0.4", 16 * kKiB, 200},  // small: from the reserve
      {"127.0.0.4", 48 * kKiB, 503},  // within its own share, not within the bound
      {"127.0.0.2", 9 * kKiB, 503},   // the reader's client holds 40 KiB of its 48
      {"127.0.0.2", 8 * kKiB, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + std::to_string(c.head));
    RawClient client(server.port(), c.from);
    ASSERT_TRUE(client.send(headOfSize(c.head)));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
  }

  // Once the readers are gone, their heads are given back.
  readers.clear();
  EXPECT_TRUE(eventually([&] {
    RawClient client(server.port(), "127.0.0.4");
    if (!client.send(headOfSize(48 * kKiB))) return false;
    const auto response = client.read();
    return response && response->status == 200;
  }));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Verbindung abgelehnt (503 Anfragespeicher voll) von 127.0.0.4\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Verbindung abgelehnt (503 Anfragespeicher voll) von 127.0.0.2\n"),
            std::string::npos)
      << log;
}

// A connection over its client's cap is closed before anything is read from it. At the total
// cap the connection that has waited longest for a request makes room for the new one; only
// when none waits is the new one closed unread. Each is logged.
TEST(HttpLimits, TheLongestWaitingConnectionMakesRoomAtTheCap) {
  const auto router = testRouter();
  TestServer server(router, 2, {.connections = 4, .peerConnections = 2});
  ::testing::internal::CaptureStderr();
  const auto served = [](RawClient& client) {
    if (!client.send(kRequest)) return false;
    const auto response = client.read();
    return response && response->status == 200;
  };
  std::vector<std::unique_ptr<RawClient>> open;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    open.push_back(std::make_unique<RawClient>(server.port(), from));
    ASSERT_TRUE(served(*open.back())) << from;
  }
  {
    RawClient third(server.port(), "127.0.0.2");
    third.send(kRequest);
    EXPECT_FALSE(third.read());
    EXPECT_TRUE(third.closed());
  }
  // The fifth in all takes the place of the first, which waited longest.
  RawClient fifth(server.port(), "127.0.0.4");
  ASSERT_TRUE(served(fifth));
  EXPECT_FALSE(open[0]->read());
  EXPECT_TRUE(open[0]->closed());
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(served(*open[i])) << i;

  // With every connection inside a request, none can make room.
  for (std::size_t i = 1; i < open.size(); ++i) ASSERT_TRUE(open[i]->send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(fifth.send("GET / HTTP/1.1\r\n"));
  // Nothing outside the server shows that it has read those bytes, and a connection it has not
  // read from yet still waits for a request, so a loaded machine gets a moment to read them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RawClient refused(server.port(), "127.0.0.5");
  refused.send(kRequest);
  EXPECT_FALSE(refused.read());
  EXPECT_TRUE(refused.closed());

  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* line :
       {"Verbindung abgelehnt (Verbindungslimit des Clients) von 127.0.0.2\n",
        "Verbindung geschlossen (Platz für eine neue Verbindung) von 127.0.0.2\n",
        "Verbindung abgelehnt (Verbindungslimit) von 127.0.0.5\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// While more than half the connections allowed are open, those waiting for a request wait the
// shorter time, those already waiting included.
TEST(HttpLimits, IdleConnectionsWaitLessWhileTheServerIsCrowded) {
  const auto router = testRouter();
  TestServer server(router, 2, {.crowdedIdle = 200ms, .connections = 4, .peerConnections = 4});
  const auto served = [](RawClient& client) {
    if (!client.send(kRequest)) return false;
    const auto response = client.read();
    return response && response->status == 200;
  };
  std::vector<std::unique_ptr<RawClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawClient>(server.port()));
    ASSERT_TRUE(served(*open.back()));
  }
  std::this_thread::sleep_for(400ms);
  for (auto& client : open) EXPECT_TRUE(served(*client));

  RawClient third(server.port());
  ASSERT_TRUE(served(third));
  for (auto& client : open) {
    EXPECT_FALSE(client->read());
    EXPECT_TRUE(client->closed());
  }
  EXPECT_FALSE(third.read());
  EXPECT_TRUE(third.closed());
}

TEST(HttpLimits, BodyBytesCountAgainstTheBoundToo) {
  constexpr std::size_t kBound = 64 * 1024;
  http::Router router;
  router.add(
      {"/form",
       [](const http::Request& request, http::Response& response) -> boost::asio::awaitable<void> {
         response.write(std::to_string(request.body.size()));
         co_return;
       },
       {.methods = {"POST"}, .limit = std::size_t{1} << 20}});
  TestServer server(router, 1, {.requestBytes = kBound, .peerRequestBytes = kBound});
  const auto head = [](std::size_t length) {
    return "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // Bodies near the bound have as many digits in their length as the bound itself.
  const std::size_t fits = kBound - head(kBound).size();
  const struct {
    std::size_t body;
    unsigned status;
  } cases[] = {{fits, 200}, {fits + 1, 503}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    RawClient client(server.port());
    ASSERT_TRUE(client.send(head(c.body) + std::string(c.body, 'b')));
    const auto response = client.read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(response->body, std::to_string(c.body));
    }
  }
}

}  // namespace
}  // namespace mapper::test
