#include "extension/config/command_line.h"

#include <string_view>

#include <fmt/format.h>

namespace extension::config {
namespace {

std::string UsageText(std::string_view program) {
  // The option line, then its help line: a tab and the (empty) help text followed by the default.
  return fmt::format("Usage of {}:\n  -{} string\n    \t (default \"{}\")\n", program, CONF_FILE_PATH_OPTION,
                     DEFAULT_CONF_FILE_PATH);
}

// One option argument: its name, and its value when joined by "=".
struct Option {
  std::string name;
  std::string value;
  bool hasValue = false;
};

// Splits "-name", "--name" or "-name=value"; the caller has ruled out non-options and "--".
std::expected<Option, std::string> SplitOption(std::string_view argument) {
  const std::size_t hyphens = argument[1] == '-' ? 2 : 1;
  std::string_view name = argument.substr(hyphens);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return std::unexpected(fmt::format("bad flag syntax: {}", argument));
  }
  Option option;
  // An "=" in first place was refused above, so a name is never empty.
  if (const std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
    option.value = name.substr(equals + 1);
    option.hasValue = true;
    name = name.substr(0, equals);
  }
  option.name = name;
  return option;
}

}  // namespace

std::expected<std::string, CommandLineError> ParseCommandLine(const std::vector<std::string>& arguments) {
  const std::string program = arguments.empty() ? std::string() : arguments.front();
  const auto fail = [&](std::string message) {
    return std::unexpected(CommandLineError{std::move(message), UsageText(program)});
  };
  std::string path = DEFAULT_CONF_FILE_PATH;
  for (std::size_t next = 1; next < arguments.size();) {
    const std::string& argument = arguments[next];
    // A lone "-" and anything not starting with a hyphen is the first non-option: the options end there.
    if (argument.size() < 2 || argument[0] != '-') break;
    ++next;
    if (argument == "--") break;
    auto option = SplitOption(argument);
    if (!option) return fail(option.error());
    if (option->name != CONF_FILE_PATH_OPTION) {
      if (option->name == "h" || option->name == "help") return fail("");
      return fail(fmt::format("flag provided but not defined: -{}", option->name));
    }
    if (!option->hasValue) {
      // The next argument is the value, whatever it looks like.
      if (next == arguments.size()) return fail(fmt::format("flag needs an argument: -{}", option->name));
      option->value = arguments[next++];
    }
    path = option->value;
  }
  return path;
}

std::string StandardErrorText(const CommandLineError& error) {
  return error.message.empty() ? error.usage : error.message + "\n" + error.usage;
}

}  // namespace extension::config
