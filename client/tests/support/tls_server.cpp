/*
 * Runs an HTTPS server on its own thread, with one pool task per connection, and keeps what
 * clients did for the test to inspect. A handshake records the ALPN offer and any client
 * certificate; the handler then records the request, takes an answer through next_answer() and
 * delivers it whole, late or broken. The test's thread and the pool's workers meet in the members
 * guarded by m_mutex. Two condition variables go with it: one releases stalled handlers at
 * shutdown, the other tells wait_until_idle() that the connection counts changed.
 */
#include "support/tls_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <sys/socket.h>
#include <utility>

#include <httplib.h>

namespace corvane::support {
namespace {

// Bounds a read, a write, the idle time of a kept connection and the wait in wait_until_idle().
constexpr std::chrono::seconds k_patience{60};

// The server library adds these to the request's headers itself.
constexpr std::string_view k_pseudo_headers[] = {"LOCAL_ADDR", "LOCAL_PORT", "REMOTE_ADDR", "REMOTE_PORT"};

std::string lower(std::string_view text) {
  std::string result(text);
  // Taking each character as unsigned char matters: std::tolower is undefined for negative values
  // other than EOF, which bytes above 0x7F can give as plain char.
  std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
  return result;
}

// Splits the ALPN wire form, in which one length byte precedes each name: 2 "h2" 8 "http/1.1"
// gives "h2" and "http/1.1". A length that runs past the end is cut to the bytes left, and the
// step by the full length then ends the loop.
std::vector<std::string> alpn_list(const unsigned char* wire, unsigned int size) {
  std::vector<std::string> protocols;
  for (unsigned int at = 0; at < size;) {
    const unsigned int length = wire[at++];
    protocols.emplace_back(reinterpret_cast<const char*>(wire + at), std::min(length, size - at));
    at += length;
  }
  return protocols;
}

// Applies the options that shape the handshake; false if the library refuses one.
bool shape_handshake(SSL_CTX& context, const TlsServerOptions& options) {
  SSL_CTX_set_verify(
      &context, options.ask_client_certificate ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
      nullptr);
  // The add1 form takes its own reference to the certificate, so the Credential keeps the one it
  // holds.
  for (const Credential* link : options.chain) {
    if (SSL_CTX_add1_chain_cert(&context, link->certificate.get()) != 1) {
      return false;
    }
  }
  if (options.max_version != 0 && options.max_version < TLS1_2_VERSION) {
    SSL_CTX_set_security_level(&context, 0);
    if (SSL_CTX_set_cipher_list(&context, "DEFAULT:@SECLEVEL=0") != 1) {
      return false;
    }
  }
  return (options.min_version == 0 || SSL_CTX_set_min_proto_version(&context, options.min_version) == 1) &&
         (options.max_version == 0 || SSL_CTX_set_max_proto_version(&context, options.max_version) == 1);
}

// Ends the connection under the request at once: the client hears the
// connection close and no answer.
void drop_connection(const SSL* ssl) {
  // Shuts down both directions but leaves the descriptor open, since the server library still owns
  // it and closes it later.
  if (const int fd = SSL_get_fd(ssl); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

// What the library's task queues answer to a task: nothing in its older
// releases, in newer ones whether the queue took it.
using EnqueueResult = decltype(std::declval<httplib::ThreadPool&>().enqueue(std::function<void()>{}));

// The server library's pool of connection workers, counting the connections
// it is given and those it is done with: each task is one connection, from
// its handshake to its close.
class CountingQueue : public httplib::TaskQueue {
public:
  using Count = std::function<void(bool ended)>;
  explicit CountingQueue(Count count) : m_count(std::move(count)) {}

  // The pool has no bound on waiting tasks, so it takes every task and each
  // one counted here also ends.
  EnqueueResult enqueue(std::function<void()> task) override {
    // Counted before the pool gets the task, so that a quick connection cannot be counted as ended
    // before it is counted as accepted.
    m_count(false);
    return m_pool.enqueue([this, task = std::move(task)] {
      task();
      m_count(true);
    });
  }
  void shutdown() override { m_pool.shutdown(); }

private:
  Count m_count;
  httplib::ThreadPool m_pool{CPPHTTPLIB_THREAD_POOL_COUNT};
};

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  // Of a repeated header, the first value received is returned.
  const auto wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& entry : headers) {
    names.push_back(lower(entry.first));
  }
  // Repeated headers stay repeated, so a test that compares the whole list also notices a header
  // sent twice.
  std::ranges::sort(names);
  return names;
}

TlsServer::TlsServer(const Credential& certificate, const Credential& client_ca, const TlsServerOptions& options) {
  // This set-up runs inside the SSLServer constructor, so capturing the parameters by reference is
  // enough. The two callbacks run in later handshakes and get `this` instead.
  m_server = std::make_unique<httplib::SSLServer>([&](SSL_CTX& context) {
    // Without a session id context, resumed sessions end in an internal-error alert.
    static const unsigned char k_session_context[] = "corvane-test-server";
    // Called only when the client sends the ALPN extension; otherwise the list keeps the previous
    // client's offer. NOACK lets the handshake go on with no protocol chosen.
    SSL_CTX_set_alpn_select_cb(
        &context,
        +[](SSL*, const unsigned char**, unsigned char*, const unsigned char* offered, unsigned int size, void* self) {
          auto& server = *static_cast<TlsServer*>(self);
          const std::lock_guard lock(server.m_mutex);
          server.m_offered_protocols = alpn_list(offered, size);
          return SSL_TLSEXT_ERR_NOACK;
        },
        this);
    // Takes the place of OpenSSL's own chain check, so it must call X509_verify_cert itself and
    // return its verdict. Counting comes first, which is why a rejected chain counts too.
    SSL_CTX_set_cert_verify_callback(
        &context,
        +[](X509_STORE_CTX* store, void* self) {
          auto& server = *static_cast<TlsServer*>(self);
          {
            const std::lock_guard lock(server.m_mutex);
            ++server.m_certificates_received;
          }
          return X509_verify_cert(store);
        },
        this);
    // The server's certificate is set before shape_handshake(), because OpenSSL attaches the added
    // chain to the context's current certificate. The first step to fail ends the set-up and makes
    // is_valid() false.
    return SSL_CTX_use_certificate(&context, certificate.certificate.get()) == 1 && shape_handshake(context, options) &&
           SSL_CTX_use_PrivateKey(&context, certificate.key.get()) == 1 &&
           X509_STORE_add_cert(SSL_CTX_get_cert_store(&context), client_ca.certificate.get()) == 1 &&
           SSL_CTX_set_session_id_context(&context, k_session_context, sizeof k_session_context - 1) == 1;
  });
  if (!m_server->is_valid()) {
    throw std::runtime_error("test server: TLS set-up failed");
  }

  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded{request.method, request.target,          {},
                             request.body,   peer_chain(request.ssl), request.remote_port};
    for (const auto& [name, value] : request.headers) {
      if (std::ranges::find(k_pseudo_headers, name) == std::end(k_pseudo_headers)) {
        recorded.headers.emplace_back(name, value);
      }
    }
    // The request is recorded here, before delivery starts, so one that is stalled or dropped
    // still shows up in requests().
    const CannedAnswer answer = next_answer(recorded);
    response.status = answer.status;
    if (!answer.location.empty()) {
      response.set_header("Location", answer.location);
    }
    switch (answer.delivery) {
    case CannedAnswer::Delivery::Whole:
      response.set_content(answer.body, "application/json");
      break;
    case CannedAnswer::Delivery::Stall:
      wait_until_stopping();
      break;
    case CannedAnswer::Delivery::Close:
      drop_connection(request.ssl);
      break;
    case CannedAnswer::Delivery::StallInBody:
    case CannedAnswer::Delivery::CutBody: {
      // With the body "[]", 3 bytes are announced. The first call writes 2 at offset 0; the next
      // comes with offset 2, waits if stalling, and returns false, which makes the library give up
      // the connection one byte short. The body is captured by value because the provider runs
      // after this handler has returned.
      const bool stall = answer.delivery == CannedAnswer::Delivery::StallInBody;
      response.set_content_provider(
          answer.body.size() + 1, "application/json",
          [this, body = answer.body, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            if (offset < body.size()) {
              return sink.write(body.data() + offset, body.size() - offset);
            }
            if (stall) {
              wait_until_stopping();
            }
            return false;
          });
      break;
    }
    case CannedAnswer::Delivery::WholeThenClose:
      response.set_content_provider(
          answer.body.size(), "application/json",
          [body = answer.body, ssl = request.ssl](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The write must come before the drop, or the client would lose the body as well.
            const bool written = sink.write(body.data() + offset, body.size() - offset);
            drop_connection(ssl);
            return written;
          });
      break;
    case CannedAnswer::Delivery::CutChunked:
      // For a body that is not empty, the second call has a nonzero offset and returns false. As
      // sink.done() is never called, the closing zero-length chunk is not sent.
      response.set_chunked_content_provider("application/json",
                                            [body = answer.body](std::size_t offset, httplib::DataSink& sink) {
                                              return offset == 0 && sink.write(body.data(), body.size());
                                            });
      break;
    }
  };
  // Patient with slow clients, such as one that runs under valgrind. An idle
  // connection stays open as long, so that a check for one connection per
  // run cannot pass or fail by a slow moment between two requests.
  m_server->set_read_timeout(k_patience);
  m_server->set_write_timeout(k_patience);
  m_server->set_keep_alive_timeout(k_patience.count());
  m_server->Get(".*", handle);
  m_server->Post(".*", handle);
  m_server->new_task_queue = [this] {
    // The server library takes ownership of the queue. The callback runs on the listening thread
    // for an accepted connection and on a worker for an ended one, hence the lock.
    return new CountingQueue([this](bool ended) {
      {
        const std::lock_guard lock(m_mutex);
        ++(ended ? m_connections_ended : m_connections_accepted);
      }
      m_connection_ended.notify_all();
    });
  };

  // Binding before the thread starts means that the port is known, and a failure can be thrown, in
  // the constructor itself.
  m_port = m_server->bind_to_any_port(options.address);
  if (m_port <= 0) {
    throw std::runtime_error("test server: cannot bind to " + options.address);
  }
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() only takes effect once the server runs.
  for (int waited = 0; !m_server->is_running(); ++waited) {
    if (waited == 5000) {
      throw std::runtime_error("test server: did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TlsServer::~TlsServer() {
  {
    // The flag is set and announced before the server is stopped and joined: a handler held in
    // wait_until_stopping() would otherwise keep its worker, and so the join, waiting forever.
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stopping_changed.notify_all();
  m_server->stop();
  m_thread.join();
}

std::string TlsServer::base_address() const { return "https://localhost:" + std::to_string(m_port); }

void TlsServer::enqueue(CannedAnswer answer) {
  const std::lock_guard lock(m_mutex);
  m_queue.push_back(std::move(answer));
}

void TlsServer::set_script(Script script) {
  const std::lock_guard lock(m_mutex);
  m_script = std::move(script);
}

std::vector<RecordedRequest> TlsServer::requests() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

long TlsServer::handshakes() const { return SSL_CTX_sess_accept_good(m_server->ssl_context()); }

int TlsServer::certificates_received() const {
  const std::lock_guard lock(m_mutex);
  return m_certificates_received;
}

std::vector<std::string> TlsServer::offered_protocols() const {
  const std::lock_guard lock(m_mutex);
  return m_offered_protocols;
}

void TlsServer::wait_until_idle() const {
  std::unique_lock lock(m_mutex);
  // With no connection so far the counts are 0 and 0, and the wait returns at once.
  if (!m_connection_ended.wait_for(lock, k_patience,
                                   [this] { return m_connections_ended == m_connections_accepted; })) {
    throw std::runtime_error("test server: a connection is still open");
  }
}

CannedAnswer TlsServer::next_answer(const RecordedRequest& request) {
  Script script;
  {
    const std::lock_guard lock(m_mutex);
    m_requests.push_back(request);
    if (!m_queue.empty()) {
      CannedAnswer answer = std::move(m_queue.front());
      m_queue.pop_front();
      return answer;
    }
    script = m_script;
  }
  // The script runs on a copy, outside the lock, so it may itself call requests() or enqueue();
  // m_mutex is not recursive. Requests on different connections can therefore run the script at
  // the same time.
  return script ? script(request) : CannedAnswer{};
}

void TlsServer::wait_until_stopping() {
  std::unique_lock lock(m_mutex);
  m_stopping_changed.wait(lock, [this] { return m_stopping; });
}

} // namespace corvane::support
