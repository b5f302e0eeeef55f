/*
 * Accepts TLS connections on a loopback port and runs the caller's handler for each on a thread of
 * its own. The constructor sets up the TLS context, the listener and a wake pipe before it starts
 * the accept thread. accept_loop passes each socket to serve, which does the handshake, lends the
 * handler a TlsConnection and then takes the socket off the open list. The records, the open
 * sockets and the stop flag are shared under one mutex, with condition variables for stopping and
 * for going idle.
 */
#include "support/raw_tls_server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "support/sockets.h"

namespace corvane::support {
namespace {

using SslPtr = std::unique_ptr<SSL, transport::CRelease<&SSL_free>>;

constexpr std::string_view k_head_end = "\r\n\r\n";

// The value of a header in a head (name in any case), if present.
std::string_view header_value(std::string_view head, std::string_view name) {
  // The search starts at the first line end, which skips the request line. For "content-length:
  // 12" the colon is at index 14, the length of the name, and the result is "12". The result
  // points into `head`, which must outlive it.
  for (std::size_t start = head.find("\r\n"); start != std::string_view::npos;) {
    start += 2;
    const auto end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        std::ranges::equal(line.substr(0, name.size()), name,
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      const auto value = line.substr(name.size() + 1);
      // A value of nothing but spaces gives npos here, which the minimum turns into an empty view
      // instead of an out-of-range substr.
      return value.substr(std::min(value.find_first_not_of(' '), value.size()));
    }
    start = end;
  }
  return {};
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0 && errno != EINTR) {
      return false;
    }
    // An interrupted send returns -1, which counts as zero bytes, so the same bytes are tried
    // again.
    bytes.remove_prefix(static_cast<std::size_t>(std::max<ssize_t>(sent, 0)));
  }
  return true;
}

// Carries bytes between the TLS connection and the TCP socket until one side closes.
void relay(TlsConnection& client, int server) {
  // Bytes read along with the CONNECT head sit in the connection's own buffer, where neither poll
  // nor SSL_pending shows them, so they go out first. Without any, this waits for the client to
  // speak.
  if (const std::string early = client.read_some(); !send_all(server, early)) {
    return;
  }
  char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {server, POLLIN, 0}};
    // Bytes OpenSSL already holds do not show as readable on the socket.
    if (SSL_pending(client.ssl()) == 0 && ::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (SSL_pending(client.ssl()) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int n = SSL_read(client.ssl(), buffer, sizeof buffer);
      if (n <= 0 || !send_all(server, {buffer, static_cast<std::size_t>(n)})) {
        return;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !client.write({buffer, static_cast<std::size_t>(n)})) {
        return;
      }
    }
  }
}

} // namespace

std::string TlsConnection::read_request() {
  std::size_t end;
  while ((end = m_pending.find(k_head_end)) == std::string::npos) {
    const std::string more = receive();
    if (more.empty()) {
      return {};
    }
    m_pending += more;
  }
  // A read can end anywhere, so the buffer may hold the body and the next request too. With
  // "Content-Length: 5" and "helloGET /" after the blank line, "hello" is dropped below and "GET
  // /" stays for the next call.
  std::string head = m_pending.substr(0, end + k_head_end.size());
  m_pending.erase(0, head.size());
  m_server.record_request_line(head.substr(0, head.find("\r\n")));

  std::size_t length = 0;
  const auto announced = header_value(head, "Content-Length");
  // A missing or unreadable length leaves `length` at 0, so no body is awaited.
  std::from_chars(announced.data(), announced.data() + announced.size(), length);
  while (m_pending.size() < length) {
    const std::string more = receive();
    // A peer that closes within the body still gets its head returned; the part that came is
    // dropped.
    if (more.empty()) {
      break;
    }
    m_pending += more;
  }
  m_pending.erase(0, std::min(length, m_pending.size()));
  return head;
}

std::string TlsConnection::read_some() { return m_pending.empty() ? receive() : std::exchange(m_pending, {}); }

// Gives an empty string for a close and for an error alike; callers take both as the end of the
// connection.
std::string TlsConnection::receive() {
  char buffer[65536];
  const int n = SSL_read(m_ssl, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool TlsConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // SSL_write takes an int, so large input goes in pieces of at most 1 MiB: 2.5 MiB takes three
    // calls.
    const int n = SSL_write(m_ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TlsConnection::pause(std::chrono::milliseconds period) { return m_server.wait_for_stop(period); }

RawTlsServer::RawTlsServer(const Credential& certificate, Handler handler, const RawTlsOptions& options)
    : m_handler(std::move(handler)), m_context(SSL_CTX_new(TLS_server_method())) {
  SSL_CTX* context = m_context.get();
  if (context == nullptr || SSL_CTX_use_certificate(context, certificate.certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, certificate.key.get()) != 1) {
    throw std::runtime_error("raw TLS server: TLS set-up failed");
  }
  // Without a session id context, resumed sessions end in an internal-error alert.
  static const unsigned char k_session_context[] = "corvane-raw-tls-server";
  if (SSL_CTX_set_session_id_context(context, k_session_context, sizeof k_session_context - 1) != 1) {
    throw std::runtime_error("raw TLS server: TLS set-up failed");
  }
  if (options.ask_client_certificate) {
    // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that sends no certificate still completes
    // the handshake. The callback replaces OpenSSL's chain check, runs only when a certificate
    // came, and accepts it by returning 1.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(
        context,
        +[](X509_STORE_CTX*, void* self) {
          auto& server = *static_cast<RawTlsServer*>(self);
          const std::lock_guard lock(server.m_mutex);
          ++server.m_certificates_received;
          return 1;
        },
        this);
  }
  m_listener = loopback_listener(m_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw TLS server: pipe failed");
  }
  m_wake_read = UniqueFd{wake[0]};
  m_wake_write = UniqueFd{wake[1]};
  // Started last, since the thread uses the listener and the wake pipe at once, and a constructor
  // that throws earlier leaves no thread to join.
  m_accepting = std::thread([this] { accept_loop(); });
}

RawTlsServer::~RawTlsServer() {
  {
    // Set under the mutex so that a handler about to wait in wait_for_stop can't miss the
    // notification.
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stop_changed.notify_all();
  (void)!::write(m_wake_write.get(), "x", 1);
  // Once this thread has ended, no connection can be added behind the loops below.
  m_accepting.join();
  {
    // Ends reads and writes that handlers are blocked in.
    const std::lock_guard lock(m_mutex);
    // The sockets are shut down, not closed: the serve threads still own them.
    for (const int socket : m_open_sockets) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
  // Joined without the mutex, because serve locks it to take its socket off the list; holding it
  // here would deadlock.
  for (auto& connection : m_connections) {
    connection.join();
  }
}

std::string RawTlsServer::base_address() const { return "https://localhost:" + std::to_string(m_port); }

std::vector<std::string> RawTlsServer::request_lines() const {
  const std::lock_guard lock(m_mutex);
  return m_request_lines;
}

int RawTlsServer::handshakes() const {
  const std::lock_guard lock(m_mutex);
  return static_cast<int>(m_client_chains.size());
}

std::vector<std::vector<std::string>> RawTlsServer::client_chains() const {
  const std::lock_guard lock(m_mutex);
  return m_client_chains;
}

int RawTlsServer::certificates_received() const {
  const std::lock_guard lock(m_mutex);
  return m_certificates_received;
}

void RawTlsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_wake_read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      return;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if ((fds[0].revents & POLLIN) == 0) {
      continue;
    }
    UniqueFd socket{::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
    if (!socket) {
      // The listener doesn't block, so a connection that vanished between poll and accept ends up
      // here instead of stalling the loop and with it the destructor.
      continue;
    }
    // The socket is listed before its thread exists, so serve always finds it there to erase, and
    // wait_until_idle sees it from the start.
    const std::lock_guard lock(m_mutex);
    m_open_sockets.push_back(socket.get());
    m_connections.emplace_back([this, owned = std::move(socket)]() mutable { serve(std::move(owned)); });
  }
}

void RawTlsServer::serve(UniqueFd socket) {
  // A client that went away turns a write into an error, not a signal for the whole test.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  const SslPtr ssl{SSL_new(m_context.get())};
  if (ssl && SSL_set_fd(ssl.get(), socket.get()) == 1 && SSL_accept(ssl.get()) == 1) {
    {
      const std::lock_guard lock(m_mutex);
      // Recorded before the handler runs, so a client that has received an answer finds its
      // handshake counted. A failed handshake leaves no entry.
      m_client_chains.push_back(peer_chain(ssl.get()));
    }
    TlsConnection connection(*this, ssl.get(), socket.get());
    m_handler(connection);
    SSL_shutdown(ssl.get());
  }
  {
    const std::lock_guard lock(m_mutex);
    // Erased while the descriptor is still open. Otherwise its number could be reused, and the
    // destructor could shut down an unrelated socket.
    std::erase(m_open_sockets, socket.get());
  }
  m_connection_ended.notify_all();
}

void RawTlsServer::wait_until_idle() const {
  std::unique_lock lock(m_mutex);
  if (!m_connection_ended.wait_for(lock, std::chrono::seconds(60), [this] { return m_open_sockets.empty(); })) {
    throw std::runtime_error("test server: a connection is still open");
  }
}

void RawTlsServer::record_request_line(std::string line) {
  const std::lock_guard lock(m_mutex);
  m_request_lines.push_back(std::move(line));
}

bool RawTlsServer::wait_for_stop(std::chrono::milliseconds period) {
  std::unique_lock lock(m_mutex);
  // wait_for returns the stop flag, hence the negation: true means the whole period passed.
  return !m_stop_changed.wait_for(lock, period, [this] { return m_stopping; });
}

RawTlsServer::Handler answer_with(std::string response) {
  return [response = std::move(response)](TlsConnection& connection) {
    if (!connection.read_request().empty()) {
      connection.write(response);
    }
  };
}

RawTlsServer::Handler tunnel_to(int port) {
  return [port](TlsConnection& connection) {
    const std::string head = connection.read_request();
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    // The colon and the space delimit the number: port 443 matches "host:443 HTTP/1.1" but not
    // "host:4430 HTTP/1.1".
    const std::string target = ":" + std::to_string(port) + " ";
    if (!line.starts_with("CONNECT ") || line.find(target) == std::string_view::npos) {
      connection.write(response_head("403 Forbidden", {"Content-Length: 0"}));
      return;
    }
    const UniqueFd server = connect_loopback(port);
    if (!server) {
      connection.write(response_head("502 Bad Gateway", {"Content-Length: 0"}));
      return;
    }
    if (connection.write(response_head("200 Connection established", {}))) {
      relay(connection, server.get());
    }
  };
}

std::string response_head(const std::string& status, const std::vector<std::string>& headers) {
  std::string head = "HTTP/1.1 " + status + "\r\n";
  for (const auto& header : headers) {
    head += header + "\r\n";
  }
  return head + "\r\n";
}

std::string chunked(std::string_view body) {
  // Room for the size in hex: a 64-bit length needs at most 16 digits. A body of 26 bytes gets the
  // size line "1a".
  char size[20];
  const auto end = std::to_chars(std::begin(size), std::end(size), body.size(), 16).ptr;
  std::string text(size, end);
  text += "\r\n";
  text += body;
  return text + "\r\n0\r\n\r\n";
}

} // namespace corvane::support
