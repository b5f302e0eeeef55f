#pragma once

#include <expected>
#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/file.h"
#include "transport/api_client.h"

namespace corvane::ops {

// What every operation works with: the configuration, and the connection to
// the server that it names. The configuration file stays open for the run, so
// that `process` can lock it.
struct Session {
  config::Config config;
  transport::ApiClient client;
  OpenFile config_file;
  std::string config_path;
};

// A configuration, and the file it was read from, still open.
struct ConfigFile {
  config::Config config;
  OpenFile file;
};

// The set-up of a run, in its order: the configuration file, then the CA
// file, then the client bundle, each judged with the path to it as root asks
// (open_root_file) before it is read once, whole. Each fails with the whole
// line to report, e.g. "Could not read config file `{path}`" or
// "Unable to load certificate `{path}` No such file or directory (os error 2)".
std::expected<ConfigFile, Error> open_configuration(const std::string& path);
std::expected<transport::ApiClient, Error> connect(const config::Config& config, transport::ClientLimits limits = {});
std::expected<Session, Error> open_session(const std::string& config_path);

// Locks the session's configuration file for the rest of the process, so that
// no two `process` passes on one configuration interleave. Fails with the
// line to report when another run holds it: the run then ends before it sends
// anything.
std::expected<void, Error> lock_configuration(const Session& session);

} // namespace corvane::ops
