#pragma once

#include <expected>
#include <string>
#include <vector>

namespace extension::config {

// The only option of the command line and its default.
inline constexpr const char* CONF_FILE_PATH_OPTION = "confFilePath";
inline constexpr const char* DEFAULT_CONF_FILE_PATH = "conf.json";

// A command line that cannot be used, or a request for help: the program ends with exit status 2 after
// writing StandardErrorText of it.
struct CommandLineError {
  std::string message;  // "flag provided but not defined: -x" and the like; empty for a request for help
  std::string usage;    // "Usage of <program>:" and the option list, always written

  bool operator==(const CommandLineError&) const = default;
};

// Reads `arguments` (the program name first) by the usual flag rules: one or two leading hyphens, the value
// joined by "=" or as the next argument; options end at the first non-option argument or after a lone "--".
// Gives the configuration file path (DEFAULT_CONF_FILE_PATH when the option is absent).
std::expected<std::string, CommandLineError> ParseCommandLine(const std::vector<std::string>& arguments);

// What goes to standard error for `error`: the message on a line of its own (when there is one), then the usage.
std::string StandardErrorText(const CommandLineError& error);

}  // namespace extension::config
