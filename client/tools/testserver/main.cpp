// corvane-testserver: a local coordination server for the tests, the demo and
// the benchmarks of corvane-client. Mutual TLS on 127.0.0.1, pending actions
// held in memory.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <getopt.h>
#include <limits>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "action_store.h"
#include "core/error.h"
#include "core/exit_status.h"
#include "core/file.h"
#include "core/output.h"
#include "endpoints.h"

namespace corvane::testserver {
namespace {

constexpr std::string_view k_help =
    R"(Usage: corvane-testserver --cert FILE --key FILE --client-ca FILE [OPTIONS]

A local coordination server for trying out and testing corvane-client. It
listens on 127.0.0.1 with mutual TLS: a client must present a certificate that
verifies against the client CA file. Pending actions are held in memory.

Options:
      --cert FILE         server certificate chain (PEM)
      --key FILE          server private key (PEM)
      --client-ca FILE    certificate authorities for client certificates (PEM)
      --port N            port to listen on; 0 picks a free one [default: 0]
      --actions FILE      JSON array of pending actions to start with, each
                          {"id": integer, "action", "ip", "jail": strings}
                          or [id, action, ip, jail]; each is served in its
                          form, members in their order, written out again as
                          compact JSON
      --request-log FILE  write one JSON line per received request, with its
                          "method", "path", "body" and client certificate
                          "subject" (the file is truncated at start)
      --port-file FILE    write the chosen port to FILE once listening
      --keep-confirmed    answer confirmations but keep the actions pending,
                          so every fetch serves the same list (for repeated
                          benchmark runs)
      --idle-close N      close a connection that has been idle for N seconds;
                          an idle connection is polled every 10 ms until then
                          [default: 5]
  -h, --help              print this help

Endpoints:
  GET, POST /changes      200 with the pending actions as a JSON array
  POST /confirm-action    201; removes the actions whose ids are in "ids"
                          (unless --keep-confirmed)
  POST /ban-ip            201; queues a "ban" of "destination_ip" in "jail"
  POST /unban-ip          200; queues an "unban" of "destination_ip"
A malformed JSON body is answered with 400. Queued actions take the next id.

Once listening it prints "listening on https://127.0.0.1:PORT". SIGTERM or
SIGINT stops it with exit status 0.
)";

// The three plain strings are required, and empty means not given. The optional ones tell an
// absent option from one given with any value.
struct Options {
  std::string cert;
  std::string key;
  std::string client_ca;
  int port = 0;
  std::optional<std::string> actions;
  std::optional<std::string> request_log;
  std::optional<std::string> port_file;
  bool keep_confirmed = false;
  int idle_close_seconds = 5;
};

// std::exit does not unwind the stack, so local objects of the callers are not destroyed. Callers
// can rely on it not returning and need no error path after it.
[[noreturn]] void fail(int status, const std::string& message) {
  write_line(Stream::Err, Level::Failure, "corvane-testserver: " + message);
  if (status == k_exit_usage) {
    write_line(Stream::Err, Level::Failure, "Try 'corvane-testserver --help'.");
  }
  std::exit(status);
}

// The value of an option that takes a decimal number from 0 to `most`.
int number_value(const std::string& text, int most, const std::string& what) {
  // The order matters: std::stoi runs last, on one to five digits, so it can neither throw nor
  // overflow. "99999" passes the length test but is refused as a port because it exceeds 65535;
  // "-1" fails on the sign, and "000080" on its six characters.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(text) > most) {
    fail(k_exit_usage, "invalid " + what + " '" + text + "'");
  }
  return std::stoi(text);
}

Options parse_options(int argc, char** argv) {
  // getopt_long returns these values, so they must differ from each other and from ':' and '?',
  // which it uses for errors. Help equals 'h', so -h and --help reach the same case.
  enum { Cert = 1, Key, ClientCa, Port, Actions, RequestLog, PortFile, KeepConfirmed, IdleClose, Help = 'h' };
  static const option k_long_options[] = {
      {"cert", required_argument, nullptr, Cert},
      {"key", required_argument, nullptr, Key},
      {"client-ca", required_argument, nullptr, ClientCa},
      {"port", required_argument, nullptr, Port},
      {"actions", required_argument, nullptr, Actions},
      {"request-log", required_argument, nullptr, RequestLog},
      {"port-file", required_argument, nullptr, PortFile},
      {"keep-confirmed", no_argument, nullptr, KeepConfirmed},
      {"idle-close", required_argument, nullptr, IdleClose},
      {"help", no_argument, nullptr, Help},
      {nullptr, 0, nullptr, 0},
  };
  Options options;
  // Silences getopt's own messages; fail() reports the error in the program's form.
  opterr = 0;
  for (;;) {
    const int previous = optind;
    // The leading colon makes a missing value come back as ':' rather than '?', which lets the two
    // errors have different messages.
    const int choice = getopt_long(argc, argv, ":h", k_long_options, nullptr);
    if (choice == -1) {
      break;
    }
    // optarg is null for options without a value, and a string must not be built from a null
    // pointer.
    const std::string value = optarg != nullptr ? optarg : "";
    switch (choice) {
    case Cert:
      options.cert = value;
      break;
    case Key:
      options.key = value;
      break;
    case ClientCa:
      options.client_ca = value;
      break;
    case Port:
      options.port = number_value(value, 65535, "port");
      break;
    case Actions:
      options.actions = value;
      break;
    case RequestLog:
      options.request_log = value;
      break;
    case PortFile:
      options.port_file = value;
      break;
    case KeepConfirmed:
      options.keep_confirmed = true;
      break;
    case IdleClose:
      options.idle_close_seconds = number_value(value, 86400, "number of seconds");
      break;
    case Help:
      write_text(Stream::Out, Level::Info, k_help);
      std::exit(0);
    case ':':
      fail(k_exit_usage, std::string("option '") + argv[previous] + "' needs a value");
    default:
      fail(k_exit_usage, std::string("unknown option '") + argv[previous] + "'");
    }
  }
  // Whatever remains after the last option is a plain argument, and the program takes none.
  if (optind < argc) {
    fail(k_exit_usage, std::string("unexpected argument '") + argv[optind] + "'");
  }
  if (options.cert.empty() || options.key.empty() || options.client_ca.empty()) {
    fail(k_exit_usage, "--cert, --key and --client-ca are required");
  }
  return options;
}

// Takes the oldest queued error, usually the nearest to the cause, and empties the queue so a
// later failure does not report a stale one. Call it right after the failing OpenSSL call, on the
// same thread, since the queue is per thread.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) {
    return "unknown error";
  }
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Server identity, client verification against the CA file only, and the
// session id context without which OpenSSL refuses to resume a session that
// carries a verified client certificate (an internal-error alert).
std::expected<void, std::string> set_up_tls(SSL_CTX& context, const Options& options) {
  static constexpr unsigned char k_session_id_context[] = "corvane-testserver";
  if (SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) != 1) {
    return std::unexpected("cannot require TLS 1.2: " + openssl_error());
  }
  // The file must hold the server certificate first, then any intermediates.
  if (SSL_CTX_use_certificate_chain_file(&context, options.cert.c_str()) != 1) {
    return std::unexpected("cannot load the certificate '" + options.cert + "': " + openssl_error());
  }
  if (SSL_CTX_use_PrivateKey_file(&context, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected("cannot load the key '" + options.key + "': " + openssl_error());
  }
  // Needs both the certificate and the key loaded, so it comes after the two calls above.
  if (SSL_CTX_check_private_key(&context) != 1) {
    return std::unexpected("the key '" + options.key + "' does not match the certificate: " + openssl_error());
  }
  if (SSL_CTX_load_verify_locations(&context, options.client_ca.c_str(), nullptr) != 1) {
    return std::unexpected("cannot load the client CA file '" + options.client_ca + "': " + openssl_error());
  }
  // These names are only sent to the client to help it pick a certificate; verification uses the
  // authorities loaded above. The context takes ownership of the list, so it is not freed here.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(options.client_ca.c_str())) {
    SSL_CTX_set_client_CA_list(&context, names);
  }
  // SSL_VERIFY_PEER alone would still accept a client that sends no certificate. The second flag
  // makes the handshake fail in that case.
  SSL_CTX_set_verify(&context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The size leaves out the terminating zero, which gives 18 bytes; OpenSSL accepts at most 32.
  if (SSL_CTX_set_session_id_context(&context, k_session_id_context, sizeof k_session_id_context - 1) != 1) {
    return std::unexpected("cannot set the session id context: " + openssl_error());
  }
  return {};
}

// Without a path the server starts with an empty list. A file that cannot be read or parsed ends
// the process, so the result meets what the ActionStore constructor expects.
Json load_actions(const std::optional<std::string>& path) {
  if (!path) {
    return Json::array();
  }
  // Benchmark lists are far larger than the client's own files.
  const auto text = read_file(*path, std::numeric_limits<std::size_t>::max());
  if (!text) {
    fail(k_exit_failure, "cannot read the actions file '" + *path + "': " + text.error().message);
  }
  auto actions = ActionStore::parse(*text);
  if (!actions) {
    fail(k_exit_failure, "the actions file '" + *path + "' is invalid: " + actions.error());
  }
  // Moves the list out of the expected value, which avoids copying a large one.
  return std::move(*actions);
}

// Written whole under a temporary name and renamed, so a reader never sees a
// partial number.
void write_port_file(const std::string& path, int port) {
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces the target in one step.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << port << '\n';
    // Flushing here brings out write errors before the rename. The enclosing block then closes the
    // file before it gets its final name.
    if (!file.flush()) {
      fail(k_exit_failure, "cannot write the port file '" + temporary + "'");
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    fail(k_exit_failure, "cannot write the port file '" + path + "': " + os_error_text(errno));
  }
}

// Runs the server until it stops and returns 0 only for a stop by signal. Everything that can fail
// at start is done before the port is announced: actions, log, TLS and binding. After that this
// thread runs the accept loop while a second one waits for the signals.
int run(const Options& options) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach the waiting thread alone. A peer that hangs up must
  // not kill the server through a write.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  // The store and the log are declared before the server and the endpoints, which refer to them,
  // and so are destroyed after them.
  ActionStore store(load_actions(options.actions));
  std::optional<RequestLog> log;
  if (options.request_log) {
    log.emplace(*options.request_log);
    if (!log->ok()) {
      fail(k_exit_failure, "cannot open the request log '" + *options.request_log + "'");
    }
  }

  std::string tls_problem;
  // The callback runs inside the constructor and can only return true or false, so the reason for
  // a failure travels through tls_problem, which must exist before the server does.
  httplib::SSLServer server([&](SSL_CTX& context) {
    auto set_up = set_up_tls(context, options);
    if (!set_up) {
      tls_problem = set_up.error();
    }
    return set_up.has_value();
  });
  if (!server.is_valid()) {
    // An empty tls_problem means the callback reported nothing, so the reason is taken from
    // OpenSSL's error queue.
    fail(k_exit_failure, tls_problem.empty() ? "cannot create the TLS context: " + openssl_error() : tls_problem);
  }

  Endpoints endpoints(store, log ? &*log : nullptr, options.keep_confirmed);
  const auto handler = [&](const httplib::Request& request, httplib::Response& response) {
    endpoints.handle(request, response);
  };
  // The pattern matches every path, so for these five methods an unknown path or a wrong method
  // also reaches handle(), which logs it and answers 404 or 405.
  server.Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler);

  // Without it an answer written in two pieces waits for the client's delayed
  // acknowledgement (some 40 ms) before its second piece leaves.
  server.set_tcp_nodelay(true);
  server.set_keep_alive_timeout(options.idle_close_seconds);
  // SO_REUSEADDR alone: httplib's default SO_REUSEPORT would let a second
  // server share a port that is already taken.
  server.set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Both ways of binding are brought to one result: the port in use, or -1. With port 0 the
  // system's choice is known only from the return value; with a fixed port the call just tells
  // success, so the requested number is used.
  const int port = options.port == 0 ? server.bind_to_any_port("127.0.0.1")
                                     : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0) {
    fail(k_exit_failure, "cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  // Must follow the binding, since a port chosen by the system is not known earlier. A test that
  // waits for this file can connect as soon as it appears.
  if (options.port_file) {
    write_port_file(*options.port_file, port);
  }
  write_line(Stream::Out, Level::Info, "listening on https://127.0.0.1:" + std::to_string(port));

  // The two flags tell the threads why the other one moved on: listen_ended says the accept loop
  // has returned, stop_requested says a signal asked for the stop.
  std::atomic<bool> listen_ended{false};
  std::atomic<bool> stop_requested{false};
  std::thread waiter([&] {
    int signal_number = 0;
    // sigwait needs the signals blocked, as done above, and takes the pending one without running
    // a handler.
    sigwait(&stop_signals, &signal_number);
    // The loop has already ended, so the wake-up most likely came from the pthread_kill below and
    // there is nothing left to stop.
    if (listen_ended) {
      return;
    }
    stop_requested = true;
    // A signal that comes before the accept loop runs must still stop it.
    while (!server.is_running() && !listen_ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server.stop();
  });
  // Blocks until the waiter calls stop() or the loop fails.
  const bool listened = server.listen_after_bind();
  listen_ended = true;
  // If the loop ended by itself, the waiter still sits in sigwait and join() would hang, so a
  // SIGTERM is sent to that thread alone. listen_ended must be set before this, or the waiter
  // would take it for a real stop request.
  if (!stop_requested) {
    pthread_kill(waiter.native_handle(), SIGTERM);
  }
  waiter.join();
  // Success needs both a signal and a clean end of the loop; a loop that ends without a signal is
  // a failure even if it reports no error.
  if (!stop_requested || !listened) {
    fail(k_exit_failure, "the server stopped unexpectedly");
  }
  return 0;
}

} // namespace
} // namespace corvane::testserver

int main(int argc, char** argv) { return corvane::testserver::run(corvane::testserver::parse_options(argc, argv)); }
