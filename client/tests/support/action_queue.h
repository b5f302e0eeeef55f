#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/wire.h"
#include "support/pki.h"
#include "support/tls_server.h"

namespace corvane::support {

// A coordination server with a queue of pending actions, on the in-process
// mutual-TLS server: POST /changes hands out every pending action in queue
// order, POST /confirm-action drops the confirmed ids from the queue and
// answers 201. An action stays pending until it is confirmed.
class ActionQueueServer {
public:
  explicit ActionQueueServer(const TestPki& pki);

  std::string base_address() const { return m_server.base_address(); }

  void add(const std::vector<api::Action>& actions);
  std::vector<api::Action> pending() const;
  // The ids of every confirmation received, in order of arrival.
  std::vector<std::vector<std::int64_t>> confirmations() const;

private:
  CannedAnswer answer(const RecordedRequest& request);

  mutable std::mutex m_mutex;
  std::vector<api::Action> m_pending;
  std::vector<std::vector<std::int64_t>> m_confirmations;
  // Last, so that it stops before what its thread uses goes away.
  TlsServer m_server;
};

} // namespace corvane::support
