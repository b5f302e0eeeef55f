/*
 * Serves the queue from one vector of pending actions. One mutex guards it and the log of
 * confirmations, because the server's thread runs answer() while the test adds actions and takes
 * copies. Handing out actions leaves the queue as it is; only a confirmation shortens it.
 */
#include "support/action_queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace corvane::support {

ActionQueueServer::ActionQueueServer(const TestPki& pki) : m_server(pki.server, pki.root) {
  m_server.set_script([this](const RecordedRequest& request) { return answer(request); });
}

void ActionQueueServer::add(const std::vector<api::Action>& actions) {
  const std::lock_guard lock(m_mutex);
  m_pending.insert(m_pending.end(), actions.begin(), actions.end());
}

std::vector<api::Action> ActionQueueServer::pending() const {
  const std::lock_guard lock(m_mutex);
  return m_pending;
}

std::vector<std::vector<std::int64_t>> ActionQueueServer::confirmations() const {
  const std::lock_guard lock(m_mutex);
  return m_confirmations;
}

CannedAnswer ActionQueueServer::answer(const RecordedRequest& request) {
  const std::lock_guard lock(m_mutex);
  if (request.method == "POST" && request.target == "/changes") {
    auto body = nlohmann::json::array();
    for (const auto& action : m_pending) {
      body.push_back({{"id", action.id}, {"action", action.action}, {"ip", action.ip}, {"jail", action.jail}});
    }
    return {200, body.dump()};
  }
  if (request.method == "POST" && request.target == "/confirm-action") {
    // A body without a list of numbers under "ids" throws here, before anything is recorded or
    // removed.
    const auto ids = nlohmann::json::parse(request.body).at("ids").get<std::vector<std::int64_t>>();
    m_confirmations.push_back(ids);
    // Ids that are not pending are recorded but remove nothing: with 1, 2 and 3 pending, [2, 9]
    // leaves 1 and 3.
    std::erase_if(m_pending, [&](const api::Action& action) { return std::ranges::find(ids, action.id) != ids.end(); });
    return {201};
  }
  return {404};
}

} // namespace corvane::support
