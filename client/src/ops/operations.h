#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "net/ip_prefix.h"
#include "ops/session.h"
#include "time/zoned_date_time.h"
#include "transport/api_client.h"

namespace corvane::ops {

// What a ban asks of the server, the same for each address.
struct BanOrder {
  std::vector<net::IpPrefix> ips;
  std::string jail;
  std::optional<time::ZonedDateTime> expire_time;
  std::optional<std::string> description;
};

// Each operation returns the exit status of the run.

// Fetches the pending actions, applies them through the local commands and
// confirms the handled ones.
int process_changes(const config::Config& config, transport::ApiClient& client);

// The `process` operation: process_changes once the session's configuration
// is locked (lock_configuration). A run that finds it locked by another ends
// with the line that names the holder, before it sends anything.
int process(Session& session);

// Prints the pending actions as a table.
int list_pending(transport::ApiClient& client);

// Asks the server to ban or unban each address, one request at a time.
int ban_ips(const BanOrder& order, transport::ApiClient& client);
int unban_ips(const std::vector<net::IpPrefix>& ips, transport::ApiClient& client);

} // namespace corvane::ops
