#pragma once

#include <expected>
#include <string>

#include "extension/api/error.h"
#include "extension/configure/options.h"
#include "extension/model/config/config.h"

namespace extension::configure {

// The folder of the agent's configuration files: --conf-dir, else the system's (/etc/clinic-agent; none on
// Windows, where the installer names it).
std::string ConfFolder(const Options& options);

// The configuration the options describe, every value checked as the agent will read it: a port from 1 to
// 65535, a listen address the agent accepts, allowed hosts that can each match a page, the scanner's port
// where a scanner is used, absolute log folders and TLS files (the certificate and key default to cert.pem
// and key.pem in the configuration's folder, as absolute paths). The error names the option and its value.
std::expected<model::config::Config, UsageError> BuildConfig(const Options& options);

// The file's text: every key the agent reads, in the order of the packaged examples, indented by two.
std::string ConfigText(const model::config::Config& config);

// `text` read by the agent's own rules (decoder, listen address, defaults), as GetConfig reads a file.
api::Result<model::config::Config> ReadBack(const std::string& text);

// The log file of `service` in `logDir`: "<unit>.log", with the platform's separator.
std::string LogFilePath(const std::string& logDir, Service service);

// Why a service could not start on `config` for want of a TLS file, or empty: with use_ssl on, the agent
// ends at start-up when its certificate or key is not there. Names the option, e.g. `--cert-file "..."`.
std::string MissingTlsFile(const model::config::Config& config);

}  // namespace extension::configure
