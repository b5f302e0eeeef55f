#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/pki.h"

namespace httplib {
class SSLServer;
}

namespace corvane::support {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  // The request target as sent, e.g. "/changes" or "//changes".
  std::string target;
  // As sent, without the server library's own LOCAL_ADDR/REMOTE_ADDR entries.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};
  // Subjects of the certificates the client sent, its own first.
  std::vector<std::string> client_chain;
  // The client's port: one per connection.
  int client_port = 0;

  // The value of a header (name in any case), if the client sent it.
  std::optional<std::string> header(std::string_view name) const;
  // Header names in lower case, sorted.
  std::vector<std::string> header_names() const;
};

struct CannedAnswer {
  enum class Delivery {
    Whole,          // the head, then the whole body
    Stall,          // accept the request and never answer
    StallInBody,    // the head and the body, announced one byte longer, then silence
    CutBody,        // the head and the body, announced one byte longer, then close
    CutChunked,     // the head and the body as one chunk, then close before the last chunk
    Close,          // read the request, then close the connection without a word
    WholeThenClose, // the head and the whole body, then close as with an idle connection
  };

  int status = 200;
  std::string body{};
  // Sent as the Location header when not empty.
  std::string location{};
  Delivery delivery = Delivery::Whole;
};

// How the server's side of the TLS handshake differs from the usual one.
struct TlsServerOptions {
  bool ask_client_certificate = true;
  // Sent after the server's own certificate, in this order.
  std::vector<const Credential*> chain{};
  // TLS1_VERSION and so on; 0 leaves the library's bound. A maximum below
  // TLS 1.2 also lowers the security level so that the old versions work.
  int min_version = 0;
  int max_version = 0;
  // "127.0.0.1", or "::1" for a server on the IPv6 loopback.
  std::string address = "127.0.0.1";
};

// An HTTPS server on the loopback that requires a client certificate (unless
// told otherwise), records every GET and POST, and answers from a script.
// Stops when destroyed.
class TlsServer {
public:
  using Script = std::function<CannedAnswer(const RecordedRequest&)>;

  // Serves with `certificate`; client certificates must chain to `client_ca`.
  TlsServer(const Credential& certificate, const Credential& client_ca, const TlsServerOptions& options = {});
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return m_port; }
  // "https://localhost:{port}"
  std::string base_address() const;

  // Answers are taken in order; when none is queued the script answers, and
  // without a script the answer is 200 with an empty body.
  void enqueue(CannedAnswer answer);
  void set_script(Script script);

  std::vector<RecordedRequest> requests() const;
  // TLS handshakes completed: the number of connections that got through.
  long handshakes() const;
  // Client certificate chains received, also in handshakes that failed
  // afterwards: 0 proves that no client ever sent its certificate here.
  int certificates_received() const;
  // The ALPN protocols the last client offered.
  std::vector<std::string> offered_protocols() const;

  // Waits until the server is done with every connection it accepted, so
  // that the counts above hold all that the client sent: a client that has
  // given up may return before the server has read its last flight. A
  // client that keeps its connection open keeps the server busy with it.
  void wait_until_idle() const;

private:
  CannedAnswer next_answer(const RecordedRequest& request);
  void wait_until_stopping();

  mutable std::mutex m_mutex;
  std::condition_variable m_stopping_changed;
  bool m_stopping = false;
  std::deque<CannedAnswer> m_queue;
  Script m_script;
  std::vector<RecordedRequest> m_requests;
  std::vector<std::string> m_offered_protocols;
  int m_certificates_received = 0;
  // Connections accepted, and those the server is done with.
  int m_connections_accepted = 0;
  int m_connections_ended = 0;
  mutable std::condition_variable m_connection_ended;

  std::unique_ptr<httplib::SSLServer> m_server;
  int m_port = 0;
  std::thread m_thread;
};

} // namespace corvane::support
