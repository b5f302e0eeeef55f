#include "support/namespaces.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <thread>

#include "core/unique_fd.h"

namespace corvane::support {
namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// Runs `enter`, then, unless it refused, `body`, on a thread of its own.
std::optional<std::string> on_own_thread(const std::function<std::optional<std::string>()>& enter,
                                         const std::function<void()>& body) {
  std::optional<std::string> refused;
  std::thread worker([&] {
    if ((refused = enter())) {
      return;
    }
    try {
      body();
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
  });
  worker.join();
  return refused;
}

std::optional<std::string> bring_loopback_up() {
  const UniqueFd socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (!socket || ::ioctl(socket.get(), SIOCGIFFLAGS, &request) != 0) {
    return failed("cannot read the flags of lo");
  }
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.get(), SIOCSIFFLAGS, &request) != 0) {
    return failed("cannot bring lo up");
  }
  return std::nullopt;
}

// The kernel's struct in6_ifreq, whose header <linux/ipv6.h> clashes with
// the C library's.
struct Ipv6InterfaceAddress {
  in6_addr address;
  std::uint32_t prefix_length;
  int interface_index;
};

} // namespace

void add_loopback_address(const std::string& address) {
  const UniqueFd socket{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  Ipv6InterfaceAddress request{{}, 128, static_cast<int>(::if_nametoindex("lo"))};
  if (::inet_pton(AF_INET6, address.c_str(), &request.address) != 1) {
    throw std::runtime_error(address + " is no IPv6 address");
  }
  if (!socket || request.interface_index == 0 ||
      (::ioctl(socket.get(), SIOCSIFADDR, &request) != 0 && errno != EEXIST)) {
    throw std::runtime_error(failed("cannot give lo the address " + address));
  }
  // The kernel finishes setting an address up on a work queue of its own,
  // even where it detects no duplicates, as on the loopback: until then
  // binding to it fails.
  sockaddr_in6 bound{};
  bound.sin6_family = AF_INET6;
  bound.sin6_addr = request.address;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::bind(UniqueFd{::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)}.get(),
                reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
    if (errno != EADDRNOTAVAIL || std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(failed("cannot bind to " + address + " on lo"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> in_private_network(const std::function<void()>& body) {
  return on_own_thread(
      [] {
        if (::unshare(CLONE_NEWNET) != 0) {
          return std::optional(failed("no network namespace of its own (needs root or CAP_SYS_ADMIN)"));
        }
        return bring_loopback_up();
      },
      body);
}

std::optional<std::string> in_private_mounts(const std::vector<std::string>& tmpfs_at,
                                             const std::function<void()>& body) {
  return on_own_thread(
      [&]() -> std::optional<std::string> {
        // Unsharing the mount namespace also unshares the root and working
        // directory that the thread otherwise shares with the others.
        if (::unshare(CLONE_NEWNS) != 0) {
          return failed("no mount namespace of its own (needs root or CAP_SYS_ADMIN)");
        }
        // Mounts made here must not spread to the host's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return failed("cannot make the mounts private");
        }
        for (const auto& path : tmpfs_at) {
          if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
            return failed("cannot mount a tmpfs on " + path);
          }
        }
        return std::nullopt;
      },
      body);
}

} // namespace corvane::support
