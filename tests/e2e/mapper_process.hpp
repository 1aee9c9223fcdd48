#pragma once
// The real binary as a child process: a chosen environment, standard output and standard error
// captured through pipes, and a plain HTTP/1.0 client for its port 8080 on loopback.

#include "testing/reply.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace mapper::e2e {

using Clock = std::chrono::steady_clock;
// Generous: these bound waits for start-up on a loaded machine, they measure nothing.
constexpr auto kPatience = std::chrono::seconds(20);

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A program (a full path) with its arguments that gets the binary as its last argument and must
// end by executing it, so that the process started stays the binary's.
struct Launcher {
  std::vector<std::string> words;
};

class MapperProcess {
 public:
  // Starts the binary named by MAPPER_BINARY with exactly these variables and no others,
  // directly or through the launcher.
  explicit MapperProcess(const std::map<std::string, std::string>& env,
                         const Launcher& launcher = {}) {
    const char* binary = std::getenv("MAPPER_BINARY");
    if (binary == nullptr) throw std::runtime_error("MAPPER_BINARY is not set");

    int out[2], err[2];
    check(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = launcher.words;
    words.push_back(binary);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (spawned != 0) {
      errno = spawned;
      check(false, "posix_spawn");
    }
  }

  ~MapperProcess() {
    if (!exitStatus_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
  }

  MapperProcess(const MapperProcess&) = delete;
  MapperProcess& operator=(const MapperProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Reads both streams until `done` holds or both streams end; false on running out of time.
  bool readUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kPatience;
    while (!done()) {
      if (outFd_ < 0 && errFd_ < 0) return false;
      if (Clock::now() > deadline) return false;
      pollfd fds[] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0 && errno != EINTR) return false;
      drain(fds[0], outFd_, out_);
      drain(fds[1], errFd_, err_);
    }
    return true;
  }

  // Reads until the stream holds `lines` complete lines.
  bool readLines(std::size_t outLines, std::size_t errLines) {
    return readUntil([&] { return countLines(out_) >= outLines && countLines(err_) >= errLines; });
  }

  // The exit status once the process has ended on its own, or nothing after the patience.
  std::optional<int> waitExit() {
    readUntil([] { return false; });  // both streams end when the process does
    const auto deadline = Clock::now() + kPatience;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  static std::size_t countLines(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  static void drain(const pollfd& polled, int& fd, std::string& into) {
    if (fd < 0 || (polled.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_, err_;
  std::optional<int> exitStatus_;
};

using HttpReply = testing::Reply;

// One HTTP/1.0 request to 127.0.0.1:8080, retrying the connection until the server listens;
// the reply is read until the server closes. Nothing readable gives a reply of status 0.
inline HttpReply httpExchange(const std::string& request) {
  const auto deadline = Clock::now() + kPatience;
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    ::close(fd);
    check(Clock::now() < deadline, "connect to 127.0.0.1:8080");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  check(::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()),
        "send");
  std::string reply;
  char buffer[4096];
  for (;;) {
    pollfd polled{fd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    check(left.count() > 0 && ::poll(&polled, 1, static_cast<int>(left.count())) == 1,
          "reply in time");
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return testing::parseReply(reply, request.starts_with("HEAD ")).value_or(HttpReply{});
}

inline HttpReply httpGet(const std::string& target) {
  return httpExchange("GET " + target + " HTTP/1.0\r\n\r\n");
}

inline HttpReply httpPost(const std::string& target, const std::string& body) {
  return httpExchange("POST " + target + " HTTP/1.0\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A registration's body of one DUID and one IAID.
inline std::string registration(const std::string& hostname, const std::string& duid,
                                unsigned iaid) {
  return R"({"hostname":")" + hostname + R"(","duids":[")" + duid + R"("],"iaids":[)" +
         std::to_string(iaid) + "]}";
}

// A client's k-th registration, each a row of its own: DUID and IAID k.
inline std::string registration(const std::string& hostname, unsigned k) {
  return registration(hostname, std::to_string(k), k);
}

// The log line without its "YYYY/MM/DD HH:MM:SS " stamp, or nothing when the stamp is malformed.
inline std::optional<std::string> withoutStamp(const std::string& line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return std::nullopt;
  }
  return line.substr(kShape.size());
}

// Clients that each register one registration after another as fast as the service answers
// (client c's k-th by `registerOnce(c, k)`, which gives the answer's status) until they are
// stopped or the connection fails with the service, and, unless `refusalsEnd` is false, until an
// answer is not 204: what a stop or a kill cuts into.
class RegisteringClients {
 public:
  RegisteringClients(int count, std::function<int(int client, unsigned k)> registerOnce,
                     bool refusalsEnd = true)
      : answered_(static_cast<std::size_t>(count), 0) {
    for (int c = 0; c < count; ++c) {
      clients_.emplace_back([this, c, registerOnce, refusalsEnd](std::stop_token stop) {
        try {
          for (unsigned k = 0; !stop.stop_requested(); ++k) {
            const int status = registerOnce(c, k);
            ++answers_;
            if (status == 204)
              ++answered_[static_cast<std::size_t>(c)];
            else if (refusalsEnd)
              return;
          }
        } catch (const std::exception&) {
          // The service takes no more.
        }
      });
    }
  }

  // Whether `total` registrations were answered within the patience.
  bool reach(int total) const {
    const auto deadline = Clock::now() + kPatience;
    while (answers_ < total && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return answers_ >= total;
  }
  int answers() const { return answers_; }

  // Stops the clients and, once every one has ended, says how many of each client's
  // registrations were answered 204.
  std::vector<int> join() {
    clients_.clear();
    return answered_;
  }

 private:
  std::vector<int> answered_;
  std::atomic<int> answers_ = 0;
  std::vector<std::jthread> clients_;
};

}  // namespace mapper::e2e
