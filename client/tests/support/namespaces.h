#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::support {

// Each runs `body` on a thread of its own that has namespaces of its own:
// the threads and child processes it starts inherit them, the rest of the
// test process and the host keep theirs. Each gives why that cannot be done
// here, without running `body`.

// A network namespace with only its loopback, up.
std::optional<std::string> in_private_network(const std::function<void()>& body);

// Gives the loopback of the calling thread's network namespace, such as one
// of in_private_network, the IPv6 host address `address` beside ::1, so that
// sockets can be bound to it (IPv4 has all of 127.0.0.0/8 there already);
// one it has already is fine. Throws where that cannot be done.
void add_loopback_address(const std::string& address);

// A mount namespace in which each of `tmpfs_at` is covered by an empty tmpfs,
// which vanishes with the namespace; mounts made in it stay in it.
std::optional<std::string> in_private_mounts(const std::vector<std::string>& tmpfs_at,
                                             const std::function<void()>& body);

} // namespace corvane::support
