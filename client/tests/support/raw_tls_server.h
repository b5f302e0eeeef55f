#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/unique_fd.h"
#include "support/pki.h"

namespace corvane::support {

class RawTlsServer;

// One connection of a RawTlsServer after its handshake, as its handler sees
// it: bytes in and out, nothing of HTTP but finding the end of a head.
class TlsConnection {
public:
  TlsConnection(RawTlsServer& server, SSL* ssl, int fd) : m_server(server), m_ssl(ssl), m_fd(fd) {}

  // The next request head, its blank line included, and the body its
  // Content-Length announces, which is read and dropped. The request line
  // is recorded by the server. Empty when the peer closed first.
  std::string read_request();
  // The bytes that have come, the ones read past a head first; empty once
  // the peer has closed.
  std::string read_some();
  // Writes all of `bytes`; false once the peer has gone.
  bool write(std::string_view bytes);
  // Waits for `period`; false when the server stops meanwhile.
  bool pause(std::chrono::milliseconds period);

  SSL* ssl() const { return m_ssl; }
  int fd() const { return m_fd; }

private:
  // What the next read from the connection brings.
  std::string receive();

  RawTlsServer& m_server;
  SSL* m_ssl;
  int m_fd;
  std::string m_pending;
};

struct RawTlsOptions {
  // Asks for a client certificate and takes whatever comes, unchecked.
  bool ask_client_certificate = true;
};

// A TLS server on 127.0.0.1 whose connections each go to `handler` on a
// thread of their own, for servers that misbehave below what an HTTP server
// library lets one do, and for a proxy. Stops when destroyed: connections
// still open are shut down under their handlers.
class RawTlsServer {
public:
  using Handler = std::function<void(TlsConnection&)>;

  RawTlsServer(const Credential& certificate, Handler handler, const RawTlsOptions& options = {});
  ~RawTlsServer();
  RawTlsServer(const RawTlsServer&) = delete;
  RawTlsServer& operator=(const RawTlsServer&) = delete;

  int port() const { return m_port; }
  // "https://localhost:{port}"
  std::string base_address() const;

  // The request lines the handlers read, in order ("POST /changes HTTP/1.1").
  std::vector<std::string> request_lines() const;
  // TLS handshakes completed.
  int handshakes() const;
  // For each completed handshake, the certificates the client sent.
  std::vector<std::vector<std::string>> client_chains() const;
  // Client certificate chains received, also in handshakes that failed afterwards.
  int certificates_received() const;

  // Waits until the server is done with every connection it accepted, so
  // that the counts above hold all that the client sent: a client that has
  // given up may return before the server has read its last flight.
  void wait_until_idle() const;

private:
  friend class TlsConnection;

  void accept_loop();
  void serve(UniqueFd socket);
  void record_request_line(std::string line);
  bool wait_for_stop(std::chrono::milliseconds period);

  Handler m_handler;
  transport::SslCtxPtr m_context;
  UniqueFd m_listener;
  UniqueFd m_wake_read;
  UniqueFd m_wake_write;
  int m_port = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_stop_changed;
  mutable std::condition_variable m_connection_ended;
  bool m_stopping = false;
  std::vector<int> m_open_sockets;
  std::vector<std::thread> m_connections;
  std::vector<std::string> m_request_lines;
  std::vector<std::vector<std::string>> m_client_chains;
  int m_certificates_received = 0;
  std::thread m_accepting;
};

// A handler that reads one request and answers it with `response` as it
// stands (head and body, any framing), then closes the connection.
RawTlsServer::Handler answer_with(std::string response);

// A handler that acts as an HTTPS proxy: it reads "CONNECT host:port", and
// for `port` (any host: the tunnel always leads to 127.0.0.1) answers 200
// and carries bytes both ways until either side closes; other ports get 403.
RawTlsServer::Handler tunnel_to(int port);

// A head with the status line "HTTP/1.1 {status}", the given header lines
// (each without its line end) and the blank line.
std::string response_head(const std::string& status, const std::vector<std::string>& headers);

// `body` in the chunked transfer coding, as one chunk and the last one.
std::string chunked(std::string_view body);

} // namespace corvane::support
