/*
 * Turns the argument list into an Options in one pass from left to right, stopping at the first
 * argument it cannot use. Two lookup helpers map an option's name to the member it fills, flags
 * being tried before options with a value; port and service are handled apart because their
 * members are not plain text. Of the values, only the service's name is checked here. The help
 * text and the lookups from a Service to its names, which rest on the table in services.h, follow.
 */
#include "extension/configure/options.h"

#include <string_view>
#include <utility>

namespace extension::configure {
namespace {

// Where each option's value goes; flags set a bool instead.
std::string* ValueField(Options& options, std::string_view name) {
  // The pointers lead into the caller's Options, so a result is good only while that object lives.
  // "port" and "service" are absent on purpose: ParseArguments must tell them from an unknown name
  // when this returns null.
  const std::pair<std::string_view, std::string*> fields[] = {
      {"conf-dir", &options.confDir},
      {"listen-address", &options.listenAddress},
      {"allowed-hosts", &options.allowedHosts},
      {"mode", &options.mode},
      {"serial-port", &options.serialPort},
      {"card-reader", &options.cardReader},
      {"use-ssl", &options.useSsl},
      {"cert-file", &options.certFile},
      {"key-file", &options.keyFile},
      {"log-dir", &options.logDir},
      {"browser-origin", &options.browserOrigin},
      {"policy-dir", &options.policyDir},
  };
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return nullptr;
}

// "h" is a name of its own, so that "-h" works once ParseArguments has taken the dash off.
bool* FlagField(Options& options, std::string_view name) {
  if (name == "keep-existing") return &options.keepExisting;
  if (name == "check") return &options.check;
  if (name == "enable") return &options.enable;
  if (name == "help" || name == "h") return &options.help;
  return nullptr;
}

}  // namespace

std::expected<Options, UsageError> ParseArguments(const std::vector<std::string>& arguments) {
  Options options;
  // Held as text until the loop ends, so when the option is repeated only the last value counts
  // and only that one is checked.
  std::string service;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" or "--" carries no name to look up; an empty argument fails the first test and is
    // refused here too.
    if (!argument.starts_with("-") || argument == "-" || argument == "--") {
      return std::unexpected(UsageError{"unexpected argument \"" + argument + "\" (options begin with --)"});
    }
    std::string_view body(argument);
    // One dash or two mean the same: "-port" and "--port" both leave "port".
    body.remove_prefix(body.starts_with("--") ? 2 : 1);
    // Only the first '=' splits, so "--log-dir=/a=b" gives the value "/a=b". Without one, find
    // gives npos and substr takes the whole text as the name.
    const auto equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    const std::string shown = "--" + std::string(name);
    if (bool* flag = FlagField(options, name)) {
      // Even "--check=" is refused, as the '=' alone counts as giving a value.
      if (equals != std::string_view::npos) return std::unexpected(UsageError{shown + " takes no value"});
      *flag = true;
      continue;
    }
    std::string* field = ValueField(options, name);
    const bool isPort = name == "port", isService = name == "service";
    if (field == nullptr && !isPort && !isService) {
      return std::unexpected(UsageError{"unknown option " + shown + " (--help lists them)"});
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(body.substr(equals + 1));
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken whatever it looks like, and the increment keeps the loop from
      // reading it again: "--mode --check" sets the mode to "--check" and leaves the check flag
      // unset.
      value = arguments[++i];
    } else {
      return std::unexpected(UsageError{shown + " needs a value"});
    }
    if (isPort) {
      // An empty value also undoes an earlier one: "--port 6000 --port=" ends with no port.
      options.port = value.empty() ? std::nullopt : std::optional(value);
    } else if (isService) {
      service = value;
    } else {
      *field = std::move(value);
    }
  }
  // An empty name skips this block and leaves the default, CARD.
  if (!service.empty()) {
    const ServiceNames* found = ServiceByOption(service);
    // "none" has no row in the table, so the lookup gives null for it as for a misspelling; the
    // text itself has to tell them apart.
    if (found == nullptr && service != "none") {
      return std::unexpected(UsageError{"--service \"" + service + "\": not card, scanner, both or none"});
    }
    options.service = found == nullptr ? Service::NONE : found->service;
  }
  return options;
}

std::string UsageText() {
  return R"(Usage: clinic-agent-configure [options]
Writes the configuration file of one agent service (card_reader.json, scanner.json or mix.json), checked by
the agent's own configuration rules; an empty value is the same as leaving the option out.
  --conf-dir DIR            folder of the configuration files (default /etc/clinic-agent; none on Windows)
  --service SERVICE         card, scanner, both (mix_service) or none (no agent file); default card
  --port N                  TCP port, 1 to 65535; default 5000
  --listen-address A        empty for loopback, * for every address, or one IP address
  --allowed-hosts LIST      comma-separated hosts whose pages may read the record; default *
  --mode MODE               polling (default) or push (WebSocket)
  --serial-port NAME        the scanner's serial port (needed for scanner; both serves the card without it)
  --card-reader TEXT        which card reader is read: empty for the first, * for the first whose card is a
                            policy card, or part of the reader's name (letter case aside)
  --use-ssl 0|1|true|false  serve HTTPS; default 0
  --cert-file PATH          PEM certificate chain for HTTPS, a full path; default cert.pem in the conf folder
  --key-file PATH           PEM private key for HTTPS, a full path; default key.pem in the conf folder
  --log-dir DIR             log to a file in DIR, named after the service; default standard error
  --keep-existing           leave the file as it is when it exists already
  --check                   check the values and write nothing
  --enable                  enable and (re)start the service, disable other agent services on its port (Linux);
                            with HTTPS, the certificate and key must be in place
  --browser-origin URL      let that page's origin reach the agent without a prompt: on Linux Chromium's and
                            Chrome's policies, and its host in Firefox's policies.json (merged with the policies
                            there); on Windows Chrome's, Edge's and Firefox's policies in the registry
  --policy-dir DIR          write the browser policies as files under DIR instead (for tests)
Exit status: 0 done, 2 a bad option or value, 1 any other failure.
)";
}

// The table's texts are literals, so their data ends in a null.
const char* ServiceName(Service service) {
  const ServiceNames* names = NamesOf(service);
  return names == nullptr ? "none" : names->option.data();
}
const char* ConfigFileName(Service service) {
  // NONE has no row, so the answer is an empty text and not a null pointer, which a caller could
  // not build a std::string from.
  const ServiceNames* names = NamesOf(service);
  return names == nullptr ? "" : names->file.data();
}
const char* UnitName(Service service) {
  const ServiceNames* names = NamesOf(service);
  return names == nullptr ? "" : names->unit.data();
}

}  // namespace extension::configure
