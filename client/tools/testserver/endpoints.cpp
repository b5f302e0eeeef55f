/*
 * Turns HTTP requests into calls on the action store. handle() logs the request if a log is set,
 * looks up method and path in k_routes and passes only the body to the chosen handler. POST
 * handlers check the body against a member table first and answer 400 with the problem text when
 * it does not fit, so the store sees only values of the right kind.
 */
#include "endpoints.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/output.h"

namespace corvane::testserver {
namespace {

constexpr Member k_changes_request[] = {{"version", Kind::VersionOrNull, false}};
constexpr Member k_confirm_request[] = {{"ids", Kind::IntegerArray, true}, {"version", Kind::VersionOrNull, false}};
// "expire_time", "description" and "version" are checked when present, but ban_ip() does not pass
// them on to the queued action.
constexpr Member k_ban_request[] = {{"destination_ip", Kind::String, true},
                                    {"jail", Kind::String, true},
                                    {"expire_time", Kind::StringOrNull, false},
                                    {"description", Kind::StringOrNull, false},
                                    {"version", Kind::VersionOrNull, false}};
constexpr Member k_unban_request[] = {{"destination_ip", Kind::String, true}, {"version", Kind::VersionOrNull, false}};

// The subject of the verified client certificate, as "CN=...,O=...".
std::string client_subject(const httplib::Request& request) {
  // The get0 call adds no reference, so the certificate must not be freed here.
  const X509* certificate = request.ssl != nullptr ? SSL_get0_peer_certificate(request.ssl) : nullptr;
  if (certificate == nullptr) {
    return "";
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The RFC 2253 form reverses the stored order: a subject stored as O, then CN, is written with
  // CN first.
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    return "";
  }
  char* data = nullptr;
  // The data belongs to the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The body as a JSON object of the given members, or the 400 answer.
std::expected<Json, std::string> parse_body(const std::string& body, std::span<const Member> members) {
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    return std::unexpected("malformed body: not valid JSON\n");
  }
  if (auto problem = check_object(value, members)) {
    return std::unexpected("malformed body: " + *problem + "\n");
  }
  return value;
}

} // namespace

RequestLog::RequestLog(const std::string& path) : m_file(path, std::ios::binary | std::ios::trunc) {}

void RequestLog::record(const httplib::Request& request, const std::string& subject) {
  const Json entry = {{"method", request.method}, {"path", request.path}, {"body", request.body}, {"subject", subject}};
  // JSON escapes line breaks inside the body, so an entry stays on one line whatever the client
  // sent.
  const std::string line = dump(entry) + "\n";
  // The line is built before locking; the lock covers the write and the flush, so lines of
  // different threads do not mix.
  const std::lock_guard lock(m_mutex);
  m_file.write(line.data(), static_cast<std::streamsize>(line.size()));
  m_file.flush();
  if (!m_file) {
    write_line(Stream::Err, Level::Failure, "corvane-testserver: cannot write the request log");
    // A stream in a failed state ignores further writes. Clearing it gives the next request a new
    // try.
    m_file.clear();
  }
}

const Endpoints::Route Endpoints::k_routes[] = {
    {"GET", "/changes", &Endpoints::list_changes},
    {"POST", "/changes", &Endpoints::fetch_changes},
    {"POST", "/confirm-action", &Endpoints::confirm_action},
    {"POST", "/ban-ip", &Endpoints::ban_ip},
    {"POST", "/unban-ip", &Endpoints::unban_ip},
};

void Endpoints::handle(const httplib::Request& request, httplib::Response& response) {
  if (m_log != nullptr) {
    m_log->record(request, client_subject(request));
  }
  // Starts as 404 and becomes 405 once the path matches with another method. The search goes on
  // after that, because a path can have several rows: POST /changes meets the GET row first, then
  // finds its own. PUT /changes ends with 405.
  Reply reply{404, "no such endpoint\n", "text/plain"};
  for (const auto& route : k_routes) {
    if (route.path == request.path) {
      if (route.method == request.method) {
        reply = (this->*route.handler)(request.body);
        break;
      }
      reply = {405, "method not allowed\n", "text/plain"};
    }
  }
  response.status = reply.status;
  response.set_content(reply.body, std::string(reply.content_type));
}

Endpoints::Reply Endpoints::list_changes(const std::string&) { return {200, m_store.to_json()}; }

Endpoints::Reply Endpoints::fetch_changes(const std::string& body) {
  // The content does not change the answer, but it must still be a JSON object: "{}" is accepted,
  // an empty body gets 400.
  if (auto request = parse_body(body, k_changes_request); !request) {
    return {400, request.error(), "text/plain"};
  }
  return {200, m_store.to_json()};
}

Endpoints::Reply Endpoints::confirm_action(const std::string& body) {
  auto request = parse_body(body, k_confirm_request);
  if (!request) {
    return {400, request.error(), "text/plain"};
  }
  // The ids are checked in both modes, so a malformed confirmation gets 400 even when nothing
  // would be removed.
  if (!m_keep_confirmed) {
    m_store.confirm(request->at("ids").get<std::vector<std::int64_t>>());
  }
  return {201, "", "text/plain"};
}

Endpoints::Reply Endpoints::ban_ip(const std::string& body) {
  auto request = parse_body(body, k_ban_request);
  if (!request) {
    return {400, request.error(), "text/plain"};
  }
  return queue("ban", request->at("destination_ip").get<std::string>(), request->at("jail").get<std::string>(), 201);
}

Endpoints::Reply Endpoints::unban_ip(const std::string& body) {
  auto request = parse_body(body, k_unban_request);
  if (!request) {
    return {400, request.error(), "text/plain"};
  }
  return queue("unban", request->at("destination_ip").get<std::string>(), "", 200);
}

// Common end of ban_ip() and unban_ip(). The answer is the stored entry with its new id, under the
// success status the caller chose, or 503 when add() has no id left.
Endpoints::Reply Endpoints::queue(std::string_view action, std::string ip, std::string jail, int status) {
  const auto added = m_store.add(action, std::move(ip), std::move(jail));
  if (!added) {
    return {503, "no action id left\n", "text/plain"};
  }
  return {status, dump(*added)};
}

} // namespace corvane::testserver
