#pragma once

#include "api/api_client.h"
#include "cli/command_line.h"
#include "config/config.h"

namespace corvane::ops {

// Each operation returns the exit status of the run.

// Fetches the pending actions, applies them through the local commands and
// confirms the handled ones.
int process_changes(const config::Config& config, api::ApiClient& client);

// Prints the pending actions as a table.
int list_pending(api::ApiClient& client);

// Asks the server to ban or unban each address, one request at a time.
int ban_ips(const cli::Ban& ban, api::ApiClient& client);
int unban_ips(const cli::Unban& unban, api::ApiClient& client);

} // namespace corvane::ops
