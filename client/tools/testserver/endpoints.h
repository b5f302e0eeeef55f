#pragma once

#include <fstream>
#include <mutex>
#include <string>

#include <httplib.h>

#include "action_store.h"

namespace corvane::testserver {

// One JSON line per received request: {"method","path","body","subject"},
// written before the request is answered, so a client that has its answer
// finds its request in the file.
class RequestLog {
public:
  // Truncates the file; check ok() afterwards.
  explicit RequestLog(const std::string& path);
  bool ok() const { return m_file.good(); }
  void record(const httplib::Request& request, const std::string& subject);

private:
  std::mutex m_mutex;
  std::ofstream m_file;
};

// The coordination endpoints. Every request, whatever its method and path,
// goes through handle(), which logs it and dispatches it.
class Endpoints {
public:
  // `log` may be null. With `keep_confirmed`, confirmations remove nothing.
  Endpoints(ActionStore& store, RequestLog* log, bool keep_confirmed = false)
      : m_store(store), m_log(log), m_keep_confirmed(keep_confirmed) {}
  void handle(const httplib::Request& request, httplib::Response& response);

private:
  struct Reply {
    int status;
    std::string body;
    std::string_view content_type = "application/json";
  };
  using Handler = Reply (Endpoints::*)(const std::string& body);
  struct Route {
    std::string_view method;
    std::string_view path;
    Handler handler;
  };
  static const Route k_routes[];

  Reply list_changes(const std::string& body);
  Reply fetch_changes(const std::string& body);
  Reply confirm_action(const std::string& body);
  Reply ban_ip(const std::string& body);
  Reply unban_ip(const std::string& body);
  Reply queue(std::string_view action, std::string ip, std::string jail, int status);

  ActionStore& m_store;
  RequestLog* m_log;
  bool m_keep_confirmed;
};

} // namespace corvane::testserver
