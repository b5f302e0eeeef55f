/*
 * Makes the TCP sockets that tests need: reserved, listening or connecting, mostly on loopback.
 * The listening ones bind to port 0 and ask the kernel which port it chose, so parallel tests
 * don't collide. bound_socket is the shared first step, and loopback_listener adds the listen
 * call. Set-up failures throw, while a failed connection is an ordinary result.
 */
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
  // The port in `address` is still 0, which makes bind pick a free one; getsockname then
  // overwrites `address` with the real port, in network byte order.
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
  // The returned socket is dropped at once, so the port is no longer held and another process may
  // take it before the caller does.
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
  // Blocking, unlike the listeners, so connect returns only with the outcome.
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

RawListener::RawListener(Listening where) {
  if (where == Listening::Loopback) {
    m_socket = loopback_listener(m_port);
    return;
  }
  // IPv4 connections arrive as IPv4-mapped ones.
  m_socket.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Turning IPV6_V6ONLY off lets this one socket take IPv4 as well, whatever the system default.
  // The zeroed address below is the IPv6 wildcard with port 0.
  const int both = 0;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  socklen_t size = sizeof address;
  if (!m_socket || ::setsockopt(m_socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both) != 0 ||
      ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::listen(m_socket.get(), 16) != 0) {
    throw std::runtime_error(std::string("cannot listen on every address: ") + std::strerror(errno));
  }
  m_port = ntohs(address.sin6_port);
}

int RawListener::take_connections() {
  int count = 0;
  // The listener doesn't block, so accept fails once the queue is empty and the loop ends. Each
  // connection is closed before the next is taken.
  while (UniqueFd connection{::accept4(m_socket.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)}) {
    ++count;
  }
  return count;
}

bool connects_from(const std::string& source, int port) {
  const bool v6 = source.find(':') != std::string::npos;
  UniqueFd socket{::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // A rejected connection fails at once; a dropped one would retry its SYN
  // for minutes, and this only bounds that.
  const timeval bound{30, 0};
  sockaddr_storage from{};
  sockaddr_storage to{};
  socklen_t size = 0;
  bool read = false;
  if (v6) {
    auto& from6 = reinterpret_cast<sockaddr_in6&>(from);
    auto& to6 = reinterpret_cast<sockaddr_in6&>(to);
    from6.sin6_family = to6.sin6_family = AF_INET6;
    to6.sin6_port = htons(static_cast<std::uint16_t>(port));
    to6.sin6_addr = in6addr_loopback;
    // The source port stays 0, so bind fixes only the address and the kernel picks the port.
    read = ::inet_pton(AF_INET6, source.c_str(), &from6.sin6_addr) == 1;
    size = sizeof(sockaddr_in6);
  } else {
    auto& from4 = reinterpret_cast<sockaddr_in&>(from);
    auto& to4 = reinterpret_cast<sockaddr_in&>(to);
    from4.sin_family = to4.sin_family = AF_INET;
    to4.sin_port = htons(static_cast<std::uint16_t>(port));
    to4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    read = ::inet_pton(AF_INET, source.c_str(), &from4.sin_addr) == 1;
    size = sizeof(sockaddr_in);
  }
  // On Linux the send timeout also limits connect, so it must be set before the call below.
  if (!socket || !read || ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
      ::bind(socket.get(), reinterpret_cast<sockaddr*>(&from), size) != 0) {
    throw std::runtime_error("cannot make a socket from " + source + ": " + std::strerror(errno));
  }
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), size) == 0;
}

} // namespace corvane::support
