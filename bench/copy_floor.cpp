// The copy floor: the least any server that generates a page must do to answer it. It answers
// every request with response bytes prepared once in user memory, one send() per response (or
// per 256 KiB chunk of a streamed one), so what it costs is the kernel's receive and send and
// the wakeups, nothing else. One thread per allowed CPU, each with its own SO_REUSEPORT
// listener and epoll set; connections are kept alive.
//
//   copy-floor PORT FILE               FILE holds a whole response, head and body
//   copy-floor PORT FILE BODY_BYTES    FILE holds a head for a chunked response and at least
//                                      256 KiB of body; the body is streamed in 256 KiB chunks
//                                      from that one buffer until BODY_BYTES are out
//   copy-floor --generate-range FIRST LAST PORT FILE
//                                      FILE holds the range page of the IPv4 addresses
//                                      FIRST..LAST, which is written anew into a reused buffer
//                                      for every answer (floor_range_page.hpp), then sent

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor_range_page.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kChunk = 256 * 1024;

// What every connection sends, prepared before the first one is accepted.
struct Answer {
  std::string whole;  // the response, or for a stream its head
  std::string chunk;  // a stream's full chunk, framing included
  std::size_t streamBytes = 0;
  std::unique_ptr<floor_page::RangePage> page;  // set when every answer is written anew
};

std::string readFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in || bytes.empty()) {
    std::fprintf(stderr, "copy-floor: cannot read %s\n", file.c_str());
    std::exit(2);
  }
  return bytes;
}

Answer prepare(const std::string& file, const char* streamBytes) {
  std::string bytes = readFile(file);
  Answer answer;
  if (streamBytes == nullptr) {
    answer.whole = std::move(bytes);
    return answer;
  }
  const std::size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string::npos || bytes.size() - headEnd - 4 < kChunk) {
    std::fprintf(stderr, "copy-floor: %s holds no head and 256 KiB of body\n", file.c_str());
    std::exit(2);
  }
  answer.whole = bytes.substr(0, headEnd + 4);
  char size[16];
  auto end = std::to_chars(size, size + sizeof size, kChunk, 16).ptr;
  answer.chunk.append(size, end).append("\r\n");
  answer.chunk.append(bytes, headEnd + 4, kChunk).append("\r\n");
  answer.streamBytes = std::strtoull(streamBytes, nullptr, 10);
  return answer;
}

struct Connection {
  int fd = -1;
  std::string in;
  std::string_view out;  // what is left of the current send
  std::string page;      // a written answer's buffer, held until it is sent
  std::string tail;      // a stream's last, shorter chunk and its end
  std::size_t chunksLeft = 0;
  bool tailSent = false;
  bool waiting = false;  // registered for EPOLLOUT
};

class Worker {
 public:
  Worker(const Answer& answer, int port) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4096) != 0) {
      std::perror("copy-floor: listen");
      std::exit(1);
    }
    epoll_ = ::epoll_create1(0);
    add(listener_, nullptr, EPOLLIN);
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      const int n = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < n; ++i) {
        auto* connection = static_cast<Connection*>(events[i].data.ptr);
        if (connection == nullptr) {
          accept();
        } else if (!serve(*connection)) {
          ::close(connection->fd);
          delete connection;
        }
      }
    }
  }

 private:
  void add(int fd, Connection* connection, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = connection;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void watch(Connection& connection, bool out) {
    if (connection.waiting == out) return;
    epoll_event event{};
    event.events = out ? EPOLLOUT : EPOLLIN;
    event.data.ptr = &connection;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
    connection.waiting = out;
  }

  void accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto* connection = new Connection();
      connection->fd = fd;
      add(fd, connection, EPOLLIN);
    }
  }

  // Sends what is due; false when the connection is done for.
  bool send(Connection& connection) {
    for (;;) {
      while (!connection.out.empty()) {
        const ssize_t sent =
            ::send(connection.fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
        if (sent < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN) return false;
          watch(connection, true);
          return true;
        }
        connection.out.remove_prefix(static_cast<std::size_t>(sent));
      }
      if (connection.chunksLeft > 0) {
        --connection.chunksLeft;
        connection.out = answer_.chunk;
      } else if (!connection.tail.empty() && !connection.tailSent) {
        connection.tailSent = true;
        connection.out = connection.tail;
      } else {
        // Sent: the buffer goes back for the next answer, which finds it in the cache.
        if (!connection.page.empty()) spares_.push_back(std::exchange(connection.page, {}));
        watch(connection, false);
        return true;
      }
    }
  }

  void start(Connection& connection) {
    if (answer_.page) {
      if (!spares_.empty()) {
        connection.page = std::move(spares_.back());
        spares_.pop_back();
      } else {
        connection.page.resize(answer_.page->capacity());
      }
      answer_.page->write(connection.page.data());
      connection.out = {connection.page.data(), answer_.page->size()};
      return;
    }
    connection.out = answer_.whole;
    if (answer_.streamBytes == 0) return;
    connection.chunksLeft = answer_.streamBytes / kChunk;
    const std::size_t rest = answer_.streamBytes % kChunk;
    connection.tail.clear();
    if (rest > 0) {
      char size[16];
      auto end = std::to_chars(size, size + sizeof size, rest, 16).ptr;
      connection.tail.append(size, end).append("\r\n");
      connection.tail.append(answer_.chunk, answer_.chunk.find('\n') + 1, rest).append("\r\n");
    }
    connection.tail.append("0\r\n\r\n");
    connection.tailSent = false;
  }

  bool serve(Connection& connection) {
    if (connection.waiting) {
      if (!send(connection)) return false;
      if (connection.waiting) return true;
    }
    char buffer[16384];
    for (;;) {
      const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (got == 0) return false;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        break;
      }
      connection.in.append(buffer, static_cast<std::size_t>(got));
      if (static_cast<std::size_t>(got) < sizeof buffer) break;
    }
    // Every complete request (head and Content-Length body) gets the answer.
    for (;;) {
      const std::size_t headEnd = connection.in.find("\r\n\r\n");
      if (headEnd == std::string::npos) return true;
      std::size_t bodyBytes = 0;
      const std::string_view head(connection.in.data(), headEnd);
      for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
           at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view kLength = "content-length:";
        if (line.size() > kLength.size() &&
            std::equal(kLength.begin(), kLength.end(), line.begin(),
                       [](char a, char b) { return a == (b | 0x20); })) {
          std::string_view value = line.substr(kLength.size());
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          std::from_chars(value.data(), value.data() + value.size(), bodyBytes);
        }
      }
      if (connection.in.size() < headEnd + 4 + bodyBytes) return true;
      connection.in.erase(0, headEnd + 4 + bodyBytes);
      start(connection);
      if (!send(connection)) return false;
      if (connection.waiting) return true;
    }
  }

  const Answer& answer_;
  std::vector<std::string> spares_;  // written answers' buffers, sent and free again
  int listener_ = -1;
  int epoll_ = -1;
};

unsigned allowedCpus() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
    return static_cast<unsigned>(CPU_COUNT(&allowed));
  return 1;
}

std::uint32_t ipv4(const char* text) {
  in_addr address{};
  if (::inet_pton(AF_INET, text, &address) != 1) {
    std::fprintf(stderr, "copy-floor: %s is no IPv4 address\n", text);
    std::exit(2);
  }
  return ntohl(address.s_addr);
}

}  // namespace

int main(int argc, char** argv) {
  Answer answer;
  int port = 0;
  if (argc == 6 && std::strcmp(argv[1], "--generate-range") == 0) {
    answer.page =
        std::make_unique<floor_page::RangePage>(readFile(argv[5]), ipv4(argv[2]), ipv4(argv[3]));
    port = std::atoi(argv[4]);
  } else if (argc == 3 || argc == 4) {
    answer = prepare(argv[2], argc == 4 ? argv[3] : nullptr);
    port = std::atoi(argv[1]);
  } else {
    std::fprintf(stderr,
                 "usage: copy-floor PORT FILE [BODY_BYTES]\n"
                 "       copy-floor --generate-range FIRST LAST PORT FILE\n");
    return 2;
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (unsigned i = 0; i < allowedCpus(); ++i)
    workers.push_back(std::make_unique<Worker>(answer, port));
  std::vector<std::jthread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->run(); });
  return 0;
}
