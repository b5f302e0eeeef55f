#include "ops/session.h"

#include <functional>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "core/escape.h"
#include "core/file.h"
#include "core/root_file.h"
#include "transport/pem_identity.h"

namespace corvane::ops {

namespace {

// A configuration, and the file it was read from, still open.
struct OpenedConfig {
  config::Config config;
  OpenFile file;
};

// Opens a file of the set-up as root asks (open_root_file). Fails with the
// line to report: a refusal as it stands, any other failure as `report`
// words its cause.
std::expected<OpenFile, Error> open_setup_file(const std::string& path, const RootFile& file,
                                               const std::function<Error(const Error&)>& report) {
  auto opened = open_root_file(path, file);
  if (!opened) {
    auto& [kind, error] = opened.error();
    return std::unexpected(kind == RootFileError::Kind::Refused ? std::move(error) : report(error));
  }
  return std::move(*opened);
}

std::expected<OpenedConfig, Error> open_configuration(const std::string& path_text) {
  // The path as every report shows it: a line of its own whatever it holds.
  const std::string path = shown(path_text);
  const Error unreadable{"Could not read config file `" + path + "`"};
  constexpr RootFile k_config{"config file", "root runs the commands it names", RootFileRule::WritableByRootAlone};
  auto file = open_setup_file(path_text, k_config, [&](const Error&) { return unreadable; });
  CORVANE_TRY(file);
  const auto content = read_file(*file);
  if (!content) {
    return std::unexpected(unreadable);
  }
  auto config = config::read_config(*content);
  if (!config) {
    if (config.error().kind == config::ConfigError::Kind::NotText) {
      return std::unexpected(unreadable);
    }
    return std::unexpected(Error{"Unable to load data from config file `" + path + "` " + config.error().description});
  }
  return OpenedConfig{std::move(*config), std::move(*file)};
}

} // namespace

std::expected<config::Config, Error> read_configuration(const std::string& path) {
  auto opened = open_configuration(path);
  CORVANE_TRY(opened);
  return std::move(opened->config);
}

std::expected<transport::ApiClient, Error> connect(const config::Config& config, transport::ClientLimits limits) {
  // The paths are the configuration file's text: shown as any such text.
  const std::string ca_path = shown(config.ca_certs);
  const std::string bundle_path = shown(config.client_bundle);
  const auto unloadable_ca = [&](const Error& error) {
    return Error{"Unable to load certificate `" + ca_path + "` " + error.message};
  };
  constexpr RootFile k_ca{"certificate", "it names whom root trusts as the server", RootFileRule::WritableByRootAlone};
  const auto ca_file = open_setup_file(config.ca_certs, k_ca, unloadable_ca);
  CORVANE_TRY(ca_file);
  const auto ca_certs = read_file(*ca_file);
  if (!ca_certs) {
    return std::unexpected(unloadable_ca(ca_certs.error()));
  }
  const auto unloadable = [&](const Error& error) {
    return Error{"Unable to load client key `" + bundle_path + "` " + error.message};
  };
  constexpr RootFile k_bundle{"client key", "it holds the host's private key", RootFileRule::ReadableByRootAlone};
  const auto bundle_file = open_setup_file(config.client_bundle, k_bundle, unloadable);
  CORVANE_TRY(bundle_file);
  auto bundle = read_file(*bundle_file);
  if (!bundle) {
    return std::unexpected(unloadable(bundle.error()));
  }
  auto identity = transport::read_client_identity(*bundle);
  // The bundle holds the private key: wipe the copy once it is parsed.
  OPENSSL_cleanse(bundle->data(), bundle->size());
  if (!identity) {
    return std::unexpected(Error{"Unable to read client key `" + bundle_path + "` builder error"});
  }
  auto client = transport::ApiClient::create(config.address, *ca_certs, std::move(*identity), limits);
  if (!client) {
    return std::unexpected(Error{"Unable to build http client! " + client.error().message});
  }
  return std::move(*client);
}

std::expected<Session, Error> open_session(const std::string& config_path) {
  auto opened = open_configuration(config_path);
  CORVANE_TRY(opened);
  auto client = connect(opened->config);
  CORVANE_TRY(client);
  return Session{std::move(opened->config), std::move(*client), std::move(opened->file), config_path};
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
