#include "service/system_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace mapper::service::systemd {

std::expected<std::optional<int>, Error> inheritedListener() {
  // Unsetting the variables keeps them from anything the service might start.
  const int count = sd_listen_fds(1);
  if (count < 0)
    return std::unexpected(Error{"listen: sockets passed by the service manager: " +
                                 std::string(std::strerror(-count))});
  if (count == 0) return std::nullopt;
  if (count > 1)
    return std::unexpected(Error{"listen: the service manager passed " + std::to_string(count) +
                                 " sockets, expected one"});
  constexpr int fd = SD_LISTEN_FDS_START;
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0)
    return std::unexpected(
        Error{"listen: the socket the service manager passed is not a listening TCP socket"});
  return fd;
}

namespace {

// Where NOTIFY_SOCKET says the manager listens: a path, or with '@' an abstract name.
struct Target {
  sockaddr_un address{};
  socklen_t length = 0;
};

std::optional<Target> notifyTarget() {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return std::nullopt;
  Target target;
  const std::size_t length = std::strlen(where);
  if (length >= sizeof target.address.sun_path) return std::nullopt;
  target.address.sun_family = AF_UNIX;
  std::memcpy(target.address.sun_path, where, length);
  if (where[0] == '@') target.address.sun_path[0] = '\0';
  target.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  return target;
}

}  // namespace

// sd_notify waits while the manager's socket is full, and a socket nobody reads stays full:
// the store's thread, which reports reloads, would hang with every registration behind it, and
// so would the stop. The state is one datagram sent without waiting; one that does not fit now
// is dropped, as a manager that does not read would never have seen it.
void notify(std::string_view state) {
  static const std::optional<Target> target = notifyTarget();
  if (!target) return;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, state.data(), state.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&target->address), target->length);
  ::close(fd);
}

void notifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole microseconds: 12 s and 345,678,901 ns give 12,345,678.
  const auto usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
  notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

}  // namespace mapper::service::systemd
