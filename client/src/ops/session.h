#pragma once

#include <expected>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "transport/api_client.h"

namespace corvane::ops {

// What every operation works with: the configuration, and the connection to
// the server that it names.
struct Session {
  config::Config config;
  transport::ApiClient client;
};

// The set-up of a run, in its order: the configuration file, then the CA
// file, then the client bundle, each read once and, as root, judged by its
// owner and mode. Each fails with the whole line to report, e.g.
// "Could not read config file `{path}`" or
// "Unable to load certificate `{path}` No such file or directory (os error 2)".
std::expected<config::Config, Error> read_configuration(const std::string& path);
std::expected<transport::ApiClient, Error> connect(const config::Config& config,
                                                   transport::ClientLimits limits = {});
std::expected<Session, Error> open_session(const std::string& config_path);

} // namespace corvane::ops
