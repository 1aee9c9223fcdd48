// The binary under a service manager and when stopped: a listening socket handed down by
// systemd's own socket-activate tool, the readiness messages on a datagram socket standing in
// for systemd's, and the graceful stop with streams, registrations and idle connections open.

#include "e2e/mapper_process.hpp"
#include "registry/registrations_file.hpp"
#include "registry/sqlite.hpp"
#include "stored_registrations.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/un.h>

#include <atomic>
#include <filesystem>

namespace mapper::e2e {
namespace {

using testing::storedRegistrations;
using testing::TempFolder;

constexpr const char* kSocketActivate = "/usr/bin/systemd-socket-activate";

// A datagram socket bound to a path, as systemd's NOTIFY_SOCKET is.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    check(fd_ >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    check(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  }
  ~NotifySocket() { ::close(fd_); }

  const std::string& path() const { return path_; }

  // Fills its queue as a manager that stopped reading would leave it.
  void fill() {
    const int sender = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    check(::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    while (::send(sender, "x", 1, MSG_DONTWAIT) == 1) {
    }
    ::close(sender);
  }

  // The next message, or an empty text after the patience.
  std::string next() {
    pollfd polled{fd_, POLLIN, 0};
    if (::poll(&polled, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))) != 1)
      return {};
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

bool connects(const char* address, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return connected;
}

// The log's lines without their stamps.
std::vector<std::string> logLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = err.find('\n'); end != std::string::npos; end = err.find('\n', start)) {
    lines.push_back(withoutStamp(err.substr(start, end - start)).value_or("?"));
    start = end + 1;
  }
  return lines;
}

// Served on 127.0.0.1:8080 alone, as with the README's drop-in, and every state reported.
TEST(E2eLifecycle, ServesTheSocketItIsHandedAndReportsItsStates) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " not found";
  TempFolder folder;
  NotifySocket manager(folder.file("notify"));
  const std::string db = folder.file("registry.db");
  MapperProcess mapper(
      {}, Launcher{{kSocketActivate, "--listen=127.0.0.1:8080",
                    "--setenv=NOTIFY_SOCKET=" + manager.path(), "--setenv=REGISTRY_DB=" + db}});
  // The tool starts the service on the first connection, which then waits in the socket.
  EXPECT_EQ(httpGet("/").status, 200) << mapper.err();
  EXPECT_EQ(manager.next(), "READY=1");
  EXPECT_FALSE(connects("127.0.0.2", 8080));  // bound where the socket was, not everywhere
  // The start line names the socket served.
  EXPECT_TRUE(mapper.readUntil([&] {
    return mapper.err().find("Server läuft auf http://127.0.0.1:8080  (") != std::string::npos;
  })) << mapper.err();
  ASSERT_EQ(httpPost("/register", registration("PC0101", 1)).status, 204);

  ::kill(mapper.pid(), SIGHUP);
  EXPECT_TRUE(manager.next().starts_with("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(manager.next(), "READY=1");
  ::kill(mapper.pid(), SIGTERM);
  EXPECT_EQ(manager.next(), "STOPPING=1");
  EXPECT_EQ(mapper.waitExit(), 0);
  EXPECT_EQ(logLines(mapper.err()).back(), "Server beendet (SIGTERM)") << mapper.err();
}

// Told that registrations are refused while the path holds no usable file, and when they are
// kept again.
TEST(E2eLifecycle, TellsTheManagerWhenRegistrationsAreRefusedAndWhenNoMore) {
  TempFolder folder;
  NotifySocket manager(folder.file("notify"));
  const std::string db = folder.file("registry.db"), moved = folder.file("moved.db");
  MapperProcess mapper({{"NOTIFY_SOCKET", manager.path()}, {"REGISTRY_DB", db}});
  EXPECT_EQ(manager.next(), "READY=1");
  ASSERT_EQ(httpPost("/register", registration("PC0101", 1)).status, 204);
  std::filesystem::rename(db, moved);
  testing::writeBytes(db, std::string(4096, 'x'));
  ::kill(mapper.pid(), SIGHUP);
  EXPECT_TRUE(manager.next().starts_with("RELOADING=1\nMONOTONIC_USEC="));
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=REGISTRY_DB " + db +
                                ": file is not a database; Registrierungen werden mit 503 "
                                "abgewiesen, bis unter dem Pfad eine brauchbare Datei liegt");
  EXPECT_EQ(httpPost("/register", registration("PC0101", 2)).status, 503);
  std::filesystem::rename(moved, db);
  EXPECT_EQ(httpPost("/register", registration("PC0101", 3)).status, 204);
  EXPECT_EQ(manager.next(),
            "READY=1\nSTATUS=REGISTRY_DB " + db + ": Registrierungen werden wieder gespeichert");
  ::kill(mapper.pid(), SIGTERM);
  EXPECT_EQ(mapper.waitExit(), 0);
}

// A manager that no longer reads its socket holds up neither registrations, nor hangups, nor
// the stop: what does not fit is dropped.
TEST(E2eLifecycle, AManagerThatDoesNotReadHoldsUpNothing) {
  TempFolder folder;
  NotifySocket manager(folder.file("notify"));
  manager.fill();
  MapperProcess mapper({{"NOTIFY_SOCKET", manager.path()}, {"REGISTRY_DB", folder.file("r.db")}});
  ASSERT_EQ(httpGet("/").status, 200) << mapper.err();
  for (int hangup = 1; hangup <= 5; ++hangup) {
    ::kill(mapper.pid(), SIGHUP);
    EXPECT_TRUE(mapper.readUntil([&] {
      std::size_t n = 0;
      for (auto at = mapper.err().find("neu gelesen"); at != std::string::npos;
           at = mapper.err().find("neu gelesen", at + 1))
        ++n;
      return n >= static_cast<std::size_t>(hangup);
    })) << mapper.err();
  }
  EXPECT_EQ(httpPost("/register", registration("PC0101", 1)).status, 204);
  ::kill(mapper.pid(), SIGTERM);
  EXPECT_EQ(mapper.waitExit(), 0) << mapper.err();
}

// While the start waits for another process's lock on the file, before the store is open, a
// hangup is ignored and the start goes on once the lock is let go; a stop ends the process as
// by default, there being nothing to drain yet.
TEST(E2eLifecycle, DuringTheStartAHangupIsIgnoredAndAStopEndsTheProcess) {
  TempFolder folder;
  const std::string db = folder.file("registry.db");
  ASSERT_TRUE(registry::RegistrationsFile::open(db));
  for (const int signal : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto administrator =
        registry::sqlite::Database::open(db, registry::sqlite::Database::Access::readWrite);
    ASSERT_TRUE(administrator && administrator->execute("BEGIN IMMEDIATE"));
    MapperProcess mapper({{"REGISTRY_DB", db}});
    // The settings line comes just before the store is opened, which waits for the lock.
    ASSERT_TRUE(mapper.readLines(1, 0)) << mapper.err();
    ::kill(mapper.pid(), signal);
    if (signal == SIGTERM) {
      EXPECT_EQ(mapper.waitExit(), 128 + SIGTERM) << mapper.err();
      continue;
    }
    ASSERT_TRUE(administrator->execute("ROLLBACK"));
    EXPECT_EQ(httpGet("/").status, 200) << mapper.err();
    ::kill(mapper.pid(), SIGTERM);
    EXPECT_EQ(mapper.waitExit(), 0);
    EXPECT_EQ(logLines(mapper.err()).back(), "Server beendet (SIGTERM)") << mapper.err();
  }
}

TEST(E2eLifecycle, AHandedDownSocketItCannotServeEndsTheStartWithOne) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " not found";
  MapperProcess mapper({}, Launcher{{kSocketActivate, "--datagram", "--listen=127.0.0.1:8080"}});
  // A datagram socket starts the service once something arrives on it, which is sent until
  // the tool has bound it.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(8080);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(mapper.readUntil([&] {
    ::sendto(udp, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return mapper.err().find("listen: ") != std::string::npos;
  }));
  ::close(udp);
  EXPECT_EQ(mapper.waitExit(), 1);
  EXPECT_EQ(logLines(mapper.err()).back(),
            "listen: the socket the service manager passed is not a listening TCP socket")
      << mapper.err();
  // The start line comes only once a socket is served.
  EXPECT_EQ(mapper.err().find("Server läuft"), std::string::npos) << mapper.err();
}

// An IPv6 address stands in brackets, as in the URL to open.
TEST(E2eLifecycle, TheStartLineNamesAnIPv6SocketInBrackets) {
  if (::access(kSocketActivate, X_OK) != 0) GTEST_SKIP() << kSocketActivate << " not found";
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool haveIPv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  ::close(probe);
  if (!haveIPv6) GTEST_SKIP() << "no IPv6 loopback";
  MapperProcess mapper({}, Launcher{{kSocketActivate, "--listen=[::1]:8080"}});
  loopback.sin6_port = htons(8080);
  // The tool starts the service on the first connection, once it has bound the socket.
  EXPECT_TRUE(mapper.readUntil([&] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback);
    ::close(fd);
    return mapper.err().find("Server läuft auf") != std::string::npos &&
           mapper.err().ends_with("\n");
  }));
  EXPECT_NE(mapper.err().find("Server läuft auf http://[::1]:8080  ("), std::string::npos)
      << mapper.err();
}

// One HTTP/1.1 connection to 127.0.0.1:8080 driven by hand.
class Connection {
 public:
  Connection() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8080);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0, "connect");
  }
  ~Connection() { ::close(fd_); }

  void send(const std::string& bytes) {
    check(
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()),
        "send");
  }
  // Reads until `done` holds for what arrived, the stream ends, or the patience runs out.
  std::string readUntil(const std::function<bool(const std::string&)>& done) {
    const auto deadline = Clock::now() + kPatience;
    char buffer[65536];
    while (!done(received_) && Clock::now() < deadline) {
      pollfd polled{fd_, POLLIN, 0};
      if (::poll(&polled, 1, 100) != 1) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // Whether the server ended the connection (and nothing more came).
  bool ended() {
    char byte;
    pollfd polled{fd_, POLLIN, 0};
    return ::poll(&polled, 1, static_cast<int>(kPatience / std::chrono::milliseconds(1))) == 1 &&
           ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  std::string received_;
};

std::string rangeRequest(const std::string& end) {
  const std::string body = "start=0.0.0.0&end=" + end;
  return "POST /range HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A registration on a connection of its own; throws once the service takes no more.
int registerOnce(const std::string& body) {
  Connection connection;
  connection.send("POST /register HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
  const auto reply =
      testing::parseReply(connection.readUntil([](const std::string&) { return false; }));
  return reply ? reply->status : 0;
}

const auto kHeadDone = [](const std::string& text) {
  return text.find("\r\n\r\n") != std::string::npos;
};

// SIGTERM while a whole range streams, another is not read at all, a connection idles and 16
// clients register: the stream in progress ends whole, the unread one is cut after the grace,
// every registration answered 204 is in the file and no other, and the file is closed clean.
TEST(E2eLifecycle, StoppingFinishesWhatIsInProgressAndKeepsEveryAnsweredRegistration) {
  TempFolder folder;
  const std::string db = folder.file("registry.db");
  MapperProcess mapper({{"REGISTRY_DB", db}, {"RANGE_LIMIT", "16777216"}});
  ASSERT_EQ(httpGet("/").status, 200) << mapper.err();

  Connection idle;
  idle.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.readUntil([](const std::string& text) { return text.find("</html>") != std::string::npos; });
  Connection stalled;  // 16,777,216 rows that nobody reads
  stalled.send(rangeRequest("0.255.255.255"));
  stalled.readUntil(kHeadDone);
  Connection whole;  // 1,000,000 rows, read as they come; the last is 0.15.66.63
  whole.send(rangeRequest("0.15.66.63"));
  whole.readUntil(kHeadDone);
  std::string streamed;
  std::jthread reader([&] {
    streamed =
        whole.readUntil([](const std::string& text) { return text.ends_with("\r\n0\r\n\r\n"); });
  });

  constexpr int kClients = 16;
  RegisteringClients clients(kClients, [](int c, unsigned k) {
    return registerOnce(registration("PC" + std::to_string(c), k));
  });
  ASSERT_TRUE(clients.reach(200)) << "the clients stopped before the stop";

  ::kill(mapper.pid(), SIGTERM);
  const std::vector<int> answered = clients.join();
  reader.join();
  EXPECT_TRUE(idle.ended());
  // The patience is well short of the minute a stalled response would otherwise get.
  EXPECT_EQ(mapper.waitExit(), 0);
  EXPECT_TRUE(streamed.ends_with("\r\n0\r\n\r\n")) << streamed.size() << " bytes";
  EXPECT_NE(streamed.find("<td>0.15.66.63</td>"), std::string::npos);
  EXPECT_EQ(logLines(mapper.err()).back(),
            "Server beendet (SIGTERM), 1 Verbindung nach 10 s abgebrochen");

  // Looked at before the test's own reading of the file makes them anew.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
  std::vector<int> stored(kClients, 0);
  for (const auto& row : storedRegistrations(db)) {
    const int c = std::stoi(row.Hostname.substr(2));
    ASSERT_EQ(row.DUIDs, std::vector<std::string>{std::to_string(stored[c])});
    ++stored[c];
  }
  EXPECT_EQ(stored, answered);
}

TEST(E2eLifecycle, ASecondInterruptEndsTheDrainAtOnce) {
  MapperProcess mapper(std::map<std::string, std::string>{{"RANGE_LIMIT", "16777216"}});
  ASSERT_EQ(httpGet("/").status, 200) << mapper.err();
  Connection stalled;
  stalled.send(rangeRequest("0.255.255.255"));
  stalled.readUntil(kHeadDone);
  ::kill(mapper.pid(), SIGINT);
  // The first has been taken once the service accepts no more connections.
  const auto deadline = Clock::now() + kPatience;
  while (connects("127.0.0.1", 8080) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(mapper.pid(), SIGINT);
  EXPECT_EQ(mapper.waitExit(), 128 + SIGINT);
}

}  // namespace
}  // namespace mapper::e2e
