#include "extension/configure/agent_file.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>

#include "extension/config/allowed_hosts.h"
#include "extension/config/config_reader.h"
#include "extension/config/listen_address.h"
#include "extension/config/settings.h"
#include "extension/platform/files.h"
#include "extension/text/quote.h"
#include "extension/text/utf8.h"

namespace extension::configure {
namespace {

#ifdef _WIN32
constexpr std::string_view SEPARATORS = "\\/";
constexpr char SEPARATOR = '\\';
// The installer names the folder; a default here would be a guess.
constexpr const char* DEFAULT_CONF_DIR = "";
#else
constexpr std::string_view SEPARATORS = "/";
constexpr char SEPARATOR = '/';
constexpr const char* DEFAULT_CONF_DIR = "/etc/clinic-agent";
#endif

std::unexpected<UsageError> Bad(std::string_view option, std::string_view value, std::string_view why) {
  return std::unexpected(UsageError{"--" + std::string(option) + " " + text::Quote(value) + ": " + std::string(why)});
}

// Why `value` cannot stand in the file as text, or empty: the file is UTF-8, and a control character in a
// path or a host name is always a slip.
std::string TextProblem(std::string_view value) {
  for (std::size_t i = 0; i < value.size();) {
    const auto [codePoint, length] = text::DecodeCodePoint(value.substr(i));
    if (length == 0) return "not valid UTF-8";
    if (codePoint < 0x20 || codePoint == 0x7f) return "contains a control character";
    i += length;
  }
  return {};
}

std::expected<std::int32_t, UsageError> ParsePort(const std::string& text) {
  std::int32_t port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || port > config::MAX_PORT) return Bad("port", text, "not a whole number from 1 to 65535");
    port = port * 10 + (c - '0');
  }
  if (text.empty() || port < 1 || port > config::MAX_PORT)
    return Bad("port", text, "not a whole number from 1 to 65535");
  return port;
}

bool IsAbsolute(const std::string& path) { return platform::PathFromUtf8(path).is_absolute(); }

std::string Utf8(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

// `name` in `folder`, with the platform's separator and one only.
std::string InFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  while (path.size() > 1 && SEPARATORS.find(path.back()) != std::string_view::npos) path.pop_back();
  if (path.empty() || SEPARATORS.find(path.back()) == std::string_view::npos) path += SEPARATOR;
  return path + std::string(name);
}

// A TLS file's path as written: the option's value, else `name` in the configuration's folder. A relative
// path would be looked up from the service's working directory: System32 for a Windows service, and under
// systemd the unit's folder, which need not be the one --conf-dir names.
std::expected<std::string, UsageError> TlsFile(const Options& options, const char* option, const std::string& value,
                                               std::string_view name) {
  if (!value.empty()) {
    if (!IsAbsolute(value)) return Bad(option, value, "not an absolute path");
    return value;
  }
  const std::string folder = ConfFolder(options);
  // Only --service none on Windows comes here without a folder, and it writes no file.
  if (folder.empty()) return std::string(name);
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(platform::PathFromUtf8(folder), ignored);
  return InFolder(absolute.empty() ? folder : Utf8(absolute), name);
}

}  // namespace

std::string ConfFolder(const Options& options) { return options.confDir.empty() ? DEFAULT_CONF_DIR : options.confDir; }

std::string LogFilePath(const std::string& logDir, Service service) {
  return InFolder(logDir, std::string(UnitName(service)) + ".log");
}

std::string MissingTlsFile(const model::config::Config& config) {
  if (!config.server.useSsl) return {};
  const std::pair<const char*, const std::string*> files[] = {{"cert-file", &config.server.certFilePath},
                                                              {"key-file", &config.server.keyFilePath}};
  for (const auto& [option, path] : files) {
    // Only a file known to be missing: one that cannot be looked at (no access) is the service's to judge.
    std::error_code error;
    const auto status = std::filesystem::status(platform::PathFromUtf8(*path), error);
    if (status.type() == std::filesystem::file_type::not_found) {
      return "--" + std::string(option) + " " + text::Quote(*path) +
             ": no such file, and HTTPS (use_ssl) cannot start without it";
    }
  }
  return {};
}

std::expected<model::config::Config, UsageError> BuildConfig(const Options& options) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"conf-dir", &options.confDir},
      {"listen-address", &options.listenAddress},
      {"allowed-hosts", &options.allowedHosts},
      {"serial-port", &options.serialPort},
      {"card-reader", &options.cardReader},  // a reader's name, matched as text
      {"cert-file", &options.certFile},
      {"key-file", &options.keyFile},
      {"log-dir", &options.logDir},
      {"policy-dir", &options.policyDir},
  };
  for (const auto& [option, value] : texts) {
    if (const auto problem = TextProblem(*value); !problem.empty()) return Bad(option, *value, problem);
  }

  model::config::Config config;
  auto& server = config.server;
  server.port = config::DEFAULT_PORT;
  if (options.port) {
    const auto port = ParsePort(*options.port);
    if (!port) return std::unexpected(port.error());
    server.port = *port;
  }
  if (const auto listen = config::ParseListenAddress(options.listenAddress); !listen) {
    return Bad("listen-address", options.listenAddress, listen.error().text);
  }
  server.listenAddress = options.listenAddress;

  if (options.useSsl.empty() || options.useSsl == "0" || options.useSsl == "false") {
    server.useSsl = false;
  } else if (options.useSsl == "1" || options.useSsl == "true") {
    server.useSsl = true;
  } else {
    return Bad("use-ssl", options.useSsl, "not 0, 1, true or false");
  }
  const auto cert = TlsFile(options, "cert-file", options.certFile, config::DEFAULT_CERT_FILE);
  if (!cert) return std::unexpected(cert.error());
  const auto key = TlsFile(options, "key-file", options.keyFile, config::DEFAULT_KEY_FILE);
  if (!key) return std::unexpected(key.error());
  server.certFilePath = *cert;
  server.keyFilePath = *key;

  if (options.mode.empty() || options.mode == "polling") {
    server.useWs = false;
  } else if (options.mode == "push") {
    server.useWs = true;
  } else {
    return Bad("mode", options.mode, "not polling or push");
  }

  // The agent starts with such an entry and only warns; written by a tool, it is a slip to stop at.
  server.allowedHosts = options.allowedHosts.empty() ? "*" : options.allowedHosts;
  if (const auto warnings = config::AllowedHosts(server.allowedHosts).Warnings(); !warnings.empty()) {
    return Bad("allowed-hosts", options.allowedHosts, warnings.front());
  }

  // A scanner service without its port would serve nothing. Both devices without it still serve the card,
  // and /status shows the scanner absent until a port is set: a silent install with no port in hand works.
  if (options.service == Service::SCANNER && options.serialPort.empty()) {
    return std::unexpected(UsageError{std::string("--serial-port is needed for --service ") +
                                      ServiceName(options.service) + ": the scanner's serial port, e.g. " +
#ifdef _WIN32
                                      "COM3"
#else
                                      "/dev/serial/by-id/..."
#endif
    });
  }
  config.device.serialPort = options.serialPort;
  config.device.cardReader = options.cardReader;

  config.log = {.writeToFile = !options.logDir.empty(),
                .logFilePath = "",
                .maxSize = config::DEFAULT_LOG_MAX_SIZE,
                .maxBackups = config::DEFAULT_LOG_MAX_BACKUPS,
                .maxAge = config::DEFAULT_LOG_MAX_AGE};
  if (!options.logDir.empty()) {
    // A relative folder would be found from wherever the service manager starts the service.
    if (!IsAbsolute(options.logDir)) return Bad("log-dir", options.logDir, "not an absolute path");
    config.log.logFilePath = LogFilePath(options.logDir, options.service);
  }
  return config;
}

std::string ConfigText(const model::config::Config& config) {
  nlohmann::ordered_json server = {
      {"server_port", config.server.port},
      {"listen_address", config.server.listenAddress},
      {"use_ssl", config.server.useSsl},
      {"cert_file_path", config.server.certFilePath},
      {"key_file_path", config.server.keyFilePath},
      {"use_ws", config.server.useWs},
      {"allowed_hosts", config.server.allowedHosts},
  };
  nlohmann::ordered_json device = {{"serial_port", config.device.serialPort}};
  // Written only when set: a file without it reads the first reader, as every agent before the setting did.
  if (!config.device.cardReader.empty()) device["card_reader"] = config.device.cardReader;
  nlohmann::ordered_json log = {
      {"write_to_file", config.log.writeToFile},
      {"log_file_path", config.log.logFilePath},
      {"max_size", config.log.maxSize},
      {"max_backups", config.log.maxBackups},
      {"max_age", config.log.maxAge},
  };
  nlohmann::ordered_json file = {{"server", server}, {"device", device}, {"log", log}};
  // BuildConfig let only valid UTF-8 through, so dump cannot throw; replacing keeps that a promise.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

api::Result<model::config::Config> ReadBack(const std::string& text) {
  std::istringstream input(text);
  auto settings = config::ReadSettings(input);
  if (!settings) return std::unexpected(settings.error());
  return std::move(settings->values);
}

}  // namespace extension::configure
