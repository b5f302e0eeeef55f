#include "support/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

namespace corvane::support {
namespace {

// A non-blocking socket bound to 127.0.0.1 on a port of the system's choice.
UniqueFd bound_socket(int& port) {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!socket || ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error(std::string("cannot bind a loopback socket: ") + std::strerror(errno));
  }
  port = ntohs(address.sin_port);
  return socket;
}

} // namespace

int free_loopback_port() {
  int port = 0;
  bound_socket(port);
  return port;
}

UniqueFd refusing_loopback_socket(int& port) { return bound_socket(port); }

UniqueFd loopback_listener(int& port) {
  UniqueFd socket = bound_socket(port);
  if (::listen(socket.get(), 16) != 0) {
    throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  }
  return socket;
}

UniqueFd connect_loopback(int port) {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd{};
  }
  return socket;
}

RawListener::RawListener() { m_socket = loopback_listener(m_port); }

int RawListener::take_connections() {
  int count = 0;
  while (UniqueFd connection{::accept4(m_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)}) {
    ++count;
  }
  return count;
}

bool connects_from(const std::string& source, int port) {
  UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // A rejected connection fails at once; a dropped one would retry its SYN
  // for minutes, and this only bounds that.
  const timeval bound{30, 0};
  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
      ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    throw std::runtime_error("cannot make a socket from " + source + ": " + std::strerror(errno));
  }
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
}

} // namespace corvane::support
