// A listening TCP socket on 127.0.0.1 (or [::1]), for the stand-ins that
// end-to-end tests put where a real server would be. Only the loopback
// address is ever used: the tests never reach another host.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vetter {

// A listening socket at a port the system picks (stored in `port`), or -1
// (with `ipv6`, also where the machine has no IPv6 loopback).
inline int listen_on_loopback(uint16_t* port, bool ipv6 = false) {
  const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  sockaddr* const address =
      ipv6 ? reinterpret_cast<sockaddr*>(&a6) : reinterpret_cast<sockaddr*>(&a);
  socklen_t size = ipv6 ? sizeof a6 : sizeof a;
  if (fd < 0 || bind(fd, address, size) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, address, &size) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(ipv6 ? a6.sin6_port : a.sin_port);
  return fd;
}

}  // namespace vetter
