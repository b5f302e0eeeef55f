#pragma once

#include <string>

#include "core/unique_fd.h"

namespace corvane::support {

// A port on 127.0.0.1 that was free a moment ago, for a helper program that
// needs its port named up front.
int free_loopback_port();

// A socket bound to 127.0.0.1 that never listens: connections to its port
// are refused, and while it is open no other process can take the port.
UniqueFd refusing_loopback_socket(int& port);

// A non-blocking socket listening on 127.0.0.1, on a port of the system's
// choice, which `port` receives.
UniqueFd loopback_listener(int& port);

// A TCP connection to 127.0.0.1:port; none when nothing accepts there.
UniqueFd connect_loopback(int port);

// Where a RawListener listens.
enum class Listening {
  // 127.0.0.1.
  Loopback,
  // Every address of this host, IPv4 and IPv6 alike.
  EveryAddress,
};

// A TCP socket that listens but never accepts by itself: connections
// complete in the kernel and then hear nothing.
class RawListener {
public:
  explicit RawListener(Listening where = Listening::Loopback);
  int port() const { return m_port; }
  // Accepts and closes the connections that have arrived; returns how many.
  int take_connections();

private:
  UniqueFd m_socket;
  int m_port = 0;
};

// Whether a TCP connection from `source`, an address of this host such as
// 127.0.0.2, to 127.0.0.1:`port` completes; from an IPv6 source, such as
// one given to the loopback with add_loopback_address, to [::1]:`port`.
bool connects_from(const std::string& source, int port);

} // namespace corvane::support
