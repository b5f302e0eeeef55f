#include "ops/operations.h"

namespace corvane::ops {

int process_changes(const config::Config&, api::ApiClient&) { return 1; }
int list_pending(api::ApiClient&) { return 1; }
int ban_ips(const cli::Ban&, api::ApiClient&) { return 1; }
int unban_ips(const cli::Unban&, api::ApiClient&) { return 1; }

} // namespace corvane::ops
