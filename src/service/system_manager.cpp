/*
 * Checks the socket systemd may have passed to this process, and sends state messages back to it;
 * the two directions share no state.
 */
#include "service/system_manager.hpp"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>
#include <cstring>

namespace mapper::service::systemd {

std::expected<std::optional<int>, std::string> inheritedListener() {
  // Unsetting the variables keeps them from anything the service might start.
  const int count = sd_listen_fds(1);
  if (count < 0)
    return std::unexpected("listen: sockets passed by the service manager: " +
                           std::string(std::strerror(-count)));
  if (count == 0) return std::nullopt;
  if (count > 1)
    return std::unexpected("listen: the service manager passed " + std::to_string(count) +
                           " sockets, expected one");
  constexpr int fd = SD_LISTEN_FDS_START;
  // AF_UNSPEC accepts IPv4 and IPv6, 1 demands a listening socket and port 0 matches any port; a
  // result of 0 is a mismatch and a negative one an error, both refused.
  if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0)
    return std::unexpected(
        "listen: the socket the service manager passed is not a listening "
        "TCP socket");
  return fd;
}

void notify(std::string_view state) {
  sd_notify(0, std::string(state).c_str());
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
