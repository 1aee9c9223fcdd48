// Running out of file descriptors: the accept loop must wait and carry on, not die or spin.
// Its own binary, because the descriptor limit is the whole process's.

#include "server_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>

namespace mapper::test {
namespace {

TEST(HttpDescriptors, ServingResumesOnceDescriptorsAreFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open descriptors of their own to check memory, and report false
  // errors when there are none left.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  // The clients' sockets exist before the limit drops, so only the server runs short.
  constexpr std::size_t kClients = 20;
  constexpr std::size_t kServerRoom = 4;

  // The connection caps are set, not taken from the descriptor limit: the server thread may
  // read that limit only after it has been lowered below, and caps made from a handful of
  // descriptors would close the queued clients unread instead of letting them wait.
  ServerLimits limits;
  limits.connections = kClients;
  limits.peerConnections = kClients;
  const auto router = testRouter();
  TestServer server(router, 1, limits);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>());

  // Fill every gap below the highest open descriptor, so the limit leaves the server exactly
  // kServerRoom descriptors.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0; fd = ::open("/dev/null", O_RDONLY)) {
    if (fd > highest) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(highest) + 1 + kServerRoom;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  for (auto& client : clients) {
    ASSERT_TRUE(client->connect(server.port()));
    ASSERT_TRUE(client->send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // The kernel queues the connections the server cannot take yet; each one that closes makes
  // room for the next in line.
  for (auto& client : clients) {
    const auto response = client->read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    client.reset();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : fillers) ::close(fd);
}

}  // namespace
}  // namespace mapper::test
