#include "ops/session.h"

#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "core/escape.h"
#include "core/file.h"
#include "core/root_file.h"
#include "transport/pem_identity.h"

namespace corvane::ops {

namespace {

// A file of the set-up, opened and read whole.
struct SetupFile {
  OpenFile file;
  std::string content;
};

// Opens a file of the set-up as root asks (open_root_file) and reads it.
// Fails with the line to report: a refusal as it stands, any other failure,
// to open or to read, as `report` words its cause.
template <class Report>
std::expected<SetupFile, Error> read_setup_file(const std::string& path, const RootFile& kind, Report report) {
  auto opened = open_root_file(path, kind);
  if (!opened) {
    auto& [reason, error] = opened.error();
    return std::unexpected(reason == RootFileError::Kind::Refused ? std::move(error) : report(error));
  }
  auto content = read_file(*opened);
  if (!content) {
    return std::unexpected(report(content.error()));
  }
  return SetupFile{std::move(*opened), std::move(*content)};
}

} // namespace

std::expected<ConfigFile, Error> open_configuration(const std::string& path_text) {
  // The path as every report shows it: a line of its own whatever it holds.
  const std::string path = shown(path_text);
  const Error unreadable{"Could not read config file `" + path + "`"};
  constexpr RootFile k_config{"config file", "root runs the commands it names", RootFileRule::WritableByRootAlone};
  CORVANE_TRY_ASSIGN(auto read, read_setup_file(path_text, k_config, [&](const Error&) { return unreadable; }));
  auto config = config::read_config(read.content);
  if (!config) {
    if (config.error().kind == config::ConfigError::Kind::NotText) {
      return std::unexpected(unreadable);
    }
    return std::unexpected(Error{"Unable to load data from config file `" + path + "` " + config.error().description});
  }
  return ConfigFile{std::move(*config), std::move(read.file)};
}

std::expected<transport::ApiClient, Error> connect(const config::Config& config, transport::ClientLimits limits) {
  // The paths are the configuration file's text: shown as any such text.
  const std::string ca_path = shown(config.ca_certs);
  const std::string bundle_path = shown(config.client_bundle);
  constexpr RootFile k_ca{"certificate", "it names whom root trusts as the server", RootFileRule::WritableByRootAlone};
  CORVANE_TRY_ASSIGN(const auto ca, read_setup_file(config.ca_certs, k_ca, [&](const Error& error) {
                       return Error{"Unable to load certificate `" + ca_path + "` " + error.message};
                     }));
  constexpr RootFile k_bundle{"client key", "it holds the host's private key", RootFileRule::ReadableByRootAlone};
  CORVANE_TRY_ASSIGN(auto bundle, read_setup_file(config.client_bundle, k_bundle, [&](const Error& error) {
                       return Error{"Unable to load client key `" + bundle_path + "` " + error.message};
                     }));
  auto identity = transport::read_client_identity(bundle.content);
  // The bundle holds the private key: wipe the copy once it is parsed.
  OPENSSL_cleanse(bundle.content.data(), bundle.content.size());
  if (!identity) {
    return std::unexpected(Error{"Unable to read client key `" + bundle_path + "` builder error"});
  }
  auto client = transport::ApiClient::create(config.address, ca.content, std::move(*identity), limits);
  if (!client) {
    return std::unexpected(Error{"Unable to build http client! " + client.error().message});
  }
  return std::move(*client);
}

std::expected<Session, Error> open_session(const std::string& config_path) {
  CORVANE_TRY_ASSIGN(auto opened, open_configuration(config_path));
  CORVANE_TRY_ASSIGN(auto client, connect(opened.config));
  return Session{std::move(opened.config), std::move(client), std::move(opened.file), config_path};
}

std::expected<void, Error> lock_configuration(const Session& session) {
  const auto locked = lock_exclusively(session.config_file);
  if (!locked) {
    std::string line =
        "Unable to process changes! Config file `" + shown(session.config_path) + "` is locked by another run";
    if (const auto holder = locked.error().holder) {
      line += " (process " + std::to_string(*holder) + ")";
    }
    return std::unexpected(Error{std::move(line)});
  }
  return {};
}

} // namespace corvane::ops
