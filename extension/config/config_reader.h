#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "extension/api/error.h"
#include "extension/model/config/config.h"

// Reading the configuration file. Its errors are the texts the start-up line "Config read error: " shows;
// operators and scripts know them by these exact words:
// - the file: "open <path>: no such file or directory", "read <path>: is a directory";
// - syntax: "EOF" for a file of white space alone, "unexpected EOF" for one cut short, otherwise
//   "invalid character 'x' <where>" (ReadJsonValue in json_value.h);
// - a value of the wrong type: "json: cannot unmarshal <kind> into config field <section>.<key> of type
//   <int32|bool|string>", "... config field <section> of type ServerConfig" for a section,
//   "... config value of type Config" for the whole; <kind> is object, array, string, bool or number, and a
//   number that is no int32 is named, "number 1.5" (its first 100 characters when it is longer);
// - a number beyond the range of a double under a key that is not read: "json: number 1e999 out of range";
// - a listen address that does not parse: ParseListenAddress's error (listen_address.h).
// The first error wins, except that a syntax error anywhere beats an earlier type error. Keys match exactly or
// else ignoring ASCII case; unknown keys are ignored at every level; null leaves a field as it is; a later
// duplicate wins; only the first JSON value is read; ill-formed UTF-8 and unpaired surrogate escapes in strings
// become U+FFFD.

namespace extension::config {

inline constexpr std::int32_t DEFAULT_PORT = 5000;
// The highest TCP port; the configure tool and the server both refuse a port above it.
inline constexpr std::int32_t MAX_PORT = 65535;
inline constexpr std::int32_t DEFAULT_LOG_MAX_SIZE = 5;
inline constexpr std::int32_t DEFAULT_LOG_MAX_BACKUPS = 3;
inline constexpr std::int32_t DEFAULT_LOG_MAX_AGE = 14;
// The certificate and key files when none is configured, relative to the working directory.
inline constexpr const char* DEFAULT_CERT_FILE = "cert.pem";
inline constexpr const char* DEFAULT_KEY_FILE = "key.pem";

// Reads the configuration file at `path`, checks the listen address and fills in the defaults: the values of
// ReadSettingsFile (settings.h), for those that need the file's values alone.
api::Result<model::config::Config> GetConfig(const std::string& path);

// Reads and decodes the configuration file at `path`; no check and no defaults.
api::Result<model::config::Config> ReadConfigFile(const std::string& path);

// Decodes the first JSON value of `input` into a configuration that starts all zero; no defaults.
api::Result<model::config::Config> DecodeConfig(std::istream& input);

// Fills in the default of every field that is zero or empty (negative log numbers stay as they are).
void RedefineConfig(model::config::Config& config);

}  // namespace extension::config
