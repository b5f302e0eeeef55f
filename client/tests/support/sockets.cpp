#include "support/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>

namespace corvane::testing {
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

} // namespace corvane::testing
