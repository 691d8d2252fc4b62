/*
 * Checks the configure program from its command line to the files it leaves behind. Options pass
 * from ParseArguments to BuildConfig, whose result ConfigText writes out and ReadBack must read as
 * the same configuration; a browser origin goes through CheckBrowserOrigin and into the browser
 * policies. Tables of cases drive these steps, while the writing tests work in a fixture's
 * temporary directory and compare its listing afterwards. The last part calls Run in process and
 * looks at exit status, output streams and files together. Some writing tests give files to
 * another user, which needs privilege, so they fail under an ordinary account.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../core/temp_directory.h"
#include "extension/configure/agent_file.h"
#include "extension/configure/browser_policy.h"
#include "extension/configure/configure.h"
#include "extension/configure/file_writer.h"
#include "extension/configure/firefox_policy.h"
#include "extension/configure/options.h"
#include "extension/configure/registry_policy.h"

namespace extension::configure {
namespace {

using model::config::Config;
using testing_support::ReadFile;
using testing_support::TempDirectory;
using testing_support::WriteFile;

// ---- the command line ----

struct ParseCase {
  // Becomes the end of the test's name, so it must be unique within its table and hold just
  // letters, digits and underscores, as googletest demands.
  const char* name;
  // The arguments without the program's name: the first element is already an option.
  std::vector<std::string> arguments;
  // Compared as a whole, so a field that a row does not name must still have its default after
  // parsing. This catches an option that sets a second field by mistake.
  Options expected;
};

class ParseArgumentsTest : public testing::TestWithParam<ParseCase> {};

// The ASSERT comes before the dereference because a failed parse has no value to compare. Its
// message may call error() since googletest evaluates the streamed part only when the assertion
// fails.
TEST_P(ParseArgumentsTest, ReadsValuesAndFlags) {
  const auto parsed = ParseArguments(GetParam().arguments);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, GetParam().expected);
}

// A value may follow as the next argument or after an equals sign, and one hyphen does as well as
// two. An empty value counts as not given, so "--port" with "" yields plain default options. An
// option that needs a value takes the next argument whatever it looks like: "--listen-address --x"
// stores "--x" and does not report "--x" as unknown. Of repeated options the last one counts, so
// ports 1 and then 2 give "2".
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgumentsTest,
    testing::Values(
        ParseCase{"Nothing", {}, {}},
        ParseCase{"ValueAsNextArgument",
                  {"--service", "both", "--port", "5123", "--serial-port", "COM3"},
                  {.service = Service::BOTH, .port = "5123", .serialPort = "COM3"}},
        ParseCase{"ValueAfterEquals", {"--mode=push", "--allowed-hosts=a,b"}, {.allowedHosts = "a,b", .mode = "push"}},
        ParseCase{"EmptyValueIsLeftOut", {"--port", "", "--service="}, {}},
        ParseCase{"OneHyphen", {"-check", "-log-dir", "/l"}, {.logDir = "/l", .check = true}},
        ParseCase{"Flags",
                  {"--keep-existing", "--enable", "--service", "none"},
                  {.service = Service::NONE, .keepExisting = true, .enable = true}},
        ParseCase{"LaterValueWins", {"--port", "1", "--port", "2"}, {.port = "2"}},
        ParseCase{"ValueThatLooksLikeAnOption", {"--listen-address", "--x"}, {.listenAddress = "--x"}}),
    [](const auto& info) { return info.param.name; });

// Shared by the two error tables: the one for ParseArguments and the one for BuildConfig. The
// message is compared in full, so a change of wording in either step has to be made here too.
struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* message;
};

class ParseArgumentsErrorTest : public testing::TestWithParam<UsageCase> {};

TEST_P(ParseArgumentsErrorTest, NamesTheBadArgument) {
  const auto parsed = ParseArguments(GetParam().arguments);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, GetParam().message);
}

// These are the mistakes found before values are checked: an unknown name, a missing or surplus
// value, a stray word. A bad service belongs here too, because parsing already turns it into a
// Service; "Both" is refused since the match is case-sensitive. A bad port or mode stays text at
// this stage and fails later, in BuildConfig.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseArgumentsErrorTest,
    testing::Values(UsageCase{"Unknown", {"--colour", "red"}, "unknown option --colour (--help lists them)"},
                    UsageCase{"MissingValue", {"--port"}, "--port needs a value"},
                    UsageCase{"FlagWithValue", {"--check=yes"}, "--check takes no value"},
                    UsageCase{"Positional", {"mix.json"}, "unexpected argument \"mix.json\" (options begin with --)"},
                    UsageCase{
                        "BadService", {"--service", "Both"}, "--service \"Both\": not card, scanner, both or none"}),
    [](const auto& info) { return info.param.name; });

// ---- the values, checked ----

Config Defaults() {
  // The initializers below are positional. In the server's list "*" is allowedHosts and the last
  // "" is listenAddress; in the log's list the numbers are the largest size, the backups and the
  // age. Swapping two fields of one type in the structs would still compile and quietly change
  // what these tests expect.
  Config config;
  // The TLS files default to full paths in the configuration's folder, whatever the service's working folder.
  config.server = {5000, false, "/etc/clinic-agent/cert.pem", "/etc/clinic-agent/key.pem", false, "*", ""};
  config.log = {false, "", 5, 3, 14};
  return config;
}

// Starts from fresh defaults at each call and lets the caller alter them, so a case states just
// its differences and no change leaks from one case into the next.
Config With(std::function<void(Config&)> change) {
  Config config = Defaults();
  change(config);
  return config;
}

// The expected configuration is a full Config, so a row also proves that its options leave the
// other settings at their defaults.
struct BuildCase {
  const char* name;
  std::vector<std::string> arguments;
  Config expected;
};

class BuildConfigTest : public testing::TestWithParam<BuildCase> {};

// Checks two things in turn: that the options give the expected values, and that the text made
// from them reads back as an equal configuration. The second half catches escaping or key-name
// mistakes which a look at the built Config alone would miss.
TEST_P(BuildConfigTest, GivesTheConfigurationTheAgentReadsBack) {
  const auto options = ParseArguments(GetParam().arguments);
  ASSERT_TRUE(options.has_value());
  const auto config = BuildConfig(*options);
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(*config, GetParam().expected);
  const auto read = ReadBack(ConfigText(*config));
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, *config);
}

// "both" without a serial port is accepted and equals the defaults, whereas "scanner" alone is
// refused in the error table below. Leading zeros in a port are harmless: "0001" becomes 1. An
// explicit "--use-ssl 0" gives the same result as leaving the option out.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildConfigTest,
    testing::Values(
        BuildCase{"Defaults", {}, Defaults()},
        BuildCase{"BothInPush",
                  {"--service", "both", "--port", "5123", "--allowed-hosts", "mis.example", "--mode", "push",
                   "--serial-port", "/dev/ttyACM0"},
                  With([](Config& c) {
                    // The port arrives as the text "5123" and is stored as a number. The mode is
                    // stored as a flag: "push" sets useWs, and the default leaves it false.
                    c.server.port = 5123;
                    c.server.allowedHosts = "mis.example";
                    c.server.useWs = true;
                    c.device.serialPort = "/dev/ttyACM0";
                  })},
        BuildCase{"BothWithoutItsScannerPort", {"--service", "both"}, Defaults()},
        BuildCase{"CardReaderByName", {"--card-reader", "CardMan \"3121\" Контакт"}, With([](Config& c) {
                    // The name has double quotes and Cyrillic letters in it, so the read-back half
                    // of the test shows that both survive being written as JSON.
                    c.device.cardReader = "CardMan \"3121\" Контакт";
                  })},
        BuildCase{"CardReaderAnyAccepted", {"--card-reader=*"}, With([](Config& c) { c.device.cardReader = "*"; })},
        BuildCase{"PortBounds", {"--port", "65535"}, With([](Config& c) { c.server.port = 65535; })},
        BuildCase{"PortOne", {"--port", "0001"}, With([](Config& c) { c.server.port = 1; })},
        BuildCase{"Tls",
                  {"--use-ssl", "true", "--cert-file", "/etc/ssl/a b.pem", "--key-file", "/k\\\"ey"},
                  With([](Config& c) {
                    // The key path is /k\"ey once the C++ escapes are undone: a backslash followed
                    // by a quote, both of which JSON must escape again. The space in the
                    // certificate's path must pass through unchanged as well.
                    c.server.useSsl = true;
                    c.server.certFilePath = "/etc/ssl/a b.pem";
                    c.server.keyFilePath = "/k\\\"ey";
                  })},
        BuildCase{"SslOff", {"--use-ssl", "0"}, Defaults()},
        BuildCase{"TlsFilesInTheConfFolder",
                  {"--conf-dir", "/srv/agent//", "--use-ssl", "1", "--key-file", "/keys/agent.key"},
                  With([](Config& c) {
                    // The folder of --conf-dir replaces the default one for a TLS file that was
                    // not named. "/srv/agent//" loses its trailing slashes and gives
                    // "/srv/agent/cert.pem", while the key keeps the path given for it.
                    c.server.useSsl = true;
                    c.server.certFilePath = "/srv/agent/cert.pem";
                    c.server.keyFilePath = "/keys/agent.key";
                  })},
        BuildCase{"EveryAddress", {"--listen-address", "*"}, With([](Config& c) { c.server.listenAddress = "*"; })},
        BuildCase{
            "OneAddress", {"--listen-address", "[::1]"}, With([](Config& c) { c.server.listenAddress = "[::1]"; })},
        BuildCase{"LogFolder",
                  {"--service", "scanner", "--serial-port", "/dev/ttyUSB0", "--log-dir", "/var/log/clinic-agent/"},
                  With([](Config& c) {
                    // Naming a log folder is enough to turn file logging on. The file's name comes
                    // from the service, and the slash that ends the folder is not doubled.
                    c.device.serialPort = "/dev/ttyUSB0";
                    c.log.writeToFile = true;
                    c.log.logFilePath = "/var/log/clinic-agent/scanner_service.log";
                  })},
        BuildCase{"TextOutsideAscii", {"--allowed-hosts", "https://мис.пример, mis.example:8443"}, With([](Config& c) {
                    c.server.allowedHosts = "https://мис.пример, mis.example:8443";
                  })}),
    [](const auto& info) { return info.param.name; });

class BuildConfigErrorTest : public testing::TestWithParam<UsageCase> {};

// Parsing must succeed first, which shows that the error comes from BuildConfig's check of the
// value and not from the shape of the command line.
TEST_P(BuildConfigErrorTest, NamesTheOptionAndItsValue) {
  const auto options = ParseArguments(GetParam().arguments);
  ASSERT_TRUE(options.has_value());
  const auto config = BuildConfig(*options);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message, GetParam().message);
}

// The port rows stand on both edges: 0 and 65536 lie just outside 1 to 65535. Twenty nines exceed
// a 64-bit integer and must give the same message, not a wrapped number. "+80" and "80.0" show
// that a sign or a fraction is refused even where the value would fit. Bad bytes and control
// characters are escaped in the message, as \xff, \n or \t, which keeps it printable and on one
// line. A relative key path is refused even though HTTPS is off.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildConfigErrorTest,
    testing::Values(
        UsageCase{"PortText", {"--port", "abc"}, "--port \"abc\": not a whole number from 1 to 65535"},
        UsageCase{"PortZero", {"--port", "0"}, "--port \"0\": not a whole number from 1 to 65535"},
        UsageCase{"PortTooHigh", {"--port", "65536"}, "--port \"65536\": not a whole number from 1 to 65535"},
        UsageCase{"PortHuge",
                  {"--port", "99999999999999999999"},
                  "--port \"99999999999999999999\": not a whole number from 1 to 65535"},
        UsageCase{"PortSigned", {"--port", "+80"}, "--port \"+80\": not a whole number from 1 to 65535"},
        UsageCase{"PortFraction", {"--port", "80.0"}, "--port \"80.0\": not a whole number from 1 to 65535"},
        UsageCase{"Mode", {"--mode", "Push"}, "--mode \"Push\": not polling or push"},
        UsageCase{"UseSsl", {"--use-ssl", "yes"}, "--use-ssl \"yes\": not 0, 1, true or false"},
        // The agent's own words for an address it refuses.
        UsageCase{"ListenAddress",
                  {"--listen-address", "localhost"},
                  "--listen-address \"localhost\": server.listen_address \"localhost\": not an IP address, \"*\" "
                  "(every address) or empty (loopback only)"},
        UsageCase{"AllowedHostWithPath",
                  {"--allowed-hosts", "mis.example/app"},
                  "--allowed-hosts \"mis.example/app\": allowed_hosts entry \"mis.example/app\" can never match a "
                  "page: a page's origin has no path"},
        UsageCase{"AllowedHostsEmptyEntry",
                  {"--allowed-hosts", "a,,b"},
                  "--allowed-hosts \"a,,b\": allowed_hosts entry \"\" can never match a page: it is empty"},
        UsageCase{"ScannerWithoutPort",
                  {"--service", "scanner"},
                  "--serial-port is needed for --service scanner: the scanner's serial port, e.g. "
                  "/dev/serial/by-id/..."},
        UsageCase{"RelativeLogFolder", {"--log-dir", "logs"}, "--log-dir \"logs\": not an absolute path"},
        // Found from wherever the service manager starts the service, not beside its file.
        UsageCase{"RelativeCertificate",
                  {"--use-ssl", "1", "--cert-file", "cert.pem"},
                  "--cert-file \"cert.pem\": not an absolute path"},
        UsageCase{"RelativeKey", {"--key-file", "tls/key.pem"}, "--key-file \"tls/key.pem\": not an absolute path"},
        UsageCase{"BrokenUtf8", {"--cert-file", "/a\xff"}, "--cert-file \"/a\\xff\": not valid UTF-8"},
        UsageCase{"ControlCharacter",
                  {"--serial-port", "/dev/tty\n"},
                  "--serial-port \"/dev/tty\\n\": contains a control character"},
        UsageCase{"CardReaderControlCharacter",
                  {"--card-reader", "Card\tMan"},
                  "--card-reader \"Card\\tMan\": contains a control character"}),
    [](const auto& info) { return info.param.name; });

// Compares the whole text, so the order of keys, the two-space indent and the final line feed are
// all fixed. The card reader is unset here, and its key is absent rather than written as an empty
// string.
TEST(ConfigTextTest, HasEveryKeyInThePackagedOrder) {
  const auto config = With([](Config& c) {
    c.server.allowedHosts = "mis.example";
    c.device.serialPort = "COM3";
    // An ordinary literal, so each pair of backslashes is one in the path. In the raw string below
    // the pair stands as written, since JSON escapes the backslash again.
    c.log = {true, "C:\\logs\\mix_service.log", 5, 3, 14};
  });
  EXPECT_EQ(ConfigText(config), R"({
  "server": {
    "server_port": 5000,
    "listen_address": "",
    "use_ssl": false,
    "cert_file_path": "/etc/clinic-agent/cert.pem",
    "key_file_path": "/etc/clinic-agent/key.pem",
    "use_ws": false,
    "allowed_hosts": "mis.example"
  },
  "device": {
    "serial_port": "COM3"
  },
  "log": {
    "write_to_file": true,
    "log_file_path": "C:\\logs\\mix_service.log",
    "max_size": 5,
    "max_backups": 3,
    "max_age": 14
  }
}
)");
}

// The key is searched for together with its neighbours, which also fixes its place after
// serial_port. The serial port is written even when it is empty; the card reader is left out then,
// as the last check shows.
TEST(ConfigTextTest, NamesTheCardReaderOnlyWhenSet) {
  const auto config = With([](Config& c) { c.device.cardReader = "*"; });
  EXPECT_NE(ConfigText(config).find(R"("device": {
    "serial_port": "",
    "card_reader": "*"
  },)"),
            std::string::npos)
      << ConfigText(config);
  EXPECT_EQ(ConfigText(With([](Config&) {})).find("card_reader"), std::string::npos);
}

// Trailing slashes are dropped before the name is added, however many there are. The root folder
// is the edge case: stripped bare it must still give "/scanner_service.log", neither a relative
// name nor a double slash.
TEST(LogFilePathTest, NamesTheLogAfterTheServiceWhateverTheFolderEndsIn) {
  EXPECT_EQ(LogFilePath("/var/log/clinic-agent", Service::CARD), "/var/log/clinic-agent/card_reader_service.log");
  EXPECT_EQ(LogFilePath("/var/log/clinic-agent//", Service::BOTH), "/var/log/clinic-agent/mix_service.log");
  EXPECT_EQ(LogFilePath("/", Service::SCANNER), "/scanner_service.log");
}

// An empty result means that nothing stands in the way. The key does not exist until late in the
// test, so the order of the steps matters: with HTTPS off two missing files are no problem, with
// both missing the certificate is named, and with the certificate present the key is named.
TEST(MissingTlsFileTest, NamesTheFirstMissingFileWhenHttpsIsOn) {
  TempDirectory directory;
  const auto cert = directory / "cert.pem";
  const auto key = directory / "key.pem";
  WriteFile(cert, "certificate");
  // Varies just the switch and the certificate. The key's path stays the same throughout, and
  // whether it exists is decided by the write further down.
  const auto with = [&](bool ssl, const std::filesystem::path& certificate) {
    return With([&](Config& c) {
      c.server.useSsl = ssl;
      c.server.certFilePath = certificate.string();
      c.server.keyFilePath = key.string();
    });
  };
  EXPECT_EQ(MissingTlsFile(with(false, directory / "none.pem")), "");
  EXPECT_EQ(MissingTlsFile(with(true, directory / "none.pem")),
            "--cert-file \"" + (directory / "none.pem").string() +
                "\": no such file, and HTTPS (use_ssl) cannot start without it");
  EXPECT_EQ(MissingTlsFile(with(true, cert)),
            "--key-file \"" + key.string() + "\": no such file, and HTTPS (use_ssl) cannot start without it");
  // With both files in place the same configuration that failed a moment ago now passes, so the
  // earlier message came from the missing key alone.
  WriteFile(key, "key");
  EXPECT_EQ(MissingTlsFile(with(true, cert)), "");
}

// ---- the browser origin ----

struct OriginCase {
  const char* name;
  const char* given;
  const char* expected;  // the origin written into the policy, or the error's message
  bool valid;
};

class BrowserOriginTest : public testing::TestWithParam<OriginCase> {};

// The ASSERT on validity comes first because the next line reads either the origin or the error
// according to what came back. Without it a wrongly accepted origin would show up merely as a text
// mismatch.
TEST_P(BrowserOriginTest, AcceptsOriginsAlone) {
  const auto origin = CheckBrowserOrigin(GetParam().given);
  ASSERT_EQ(origin.has_value(), GetParam().valid);
  EXPECT_EQ(origin ? *origin : origin.error().message, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserOriginTest,
    testing::Values(OriginCase{"Https", "https://mis.clinic.example", "https://mis.clinic.example", true},
                    OriginCase{"CaseAndSlash", "HTTPS://Mis.Example:8443/", "https://mis.example:8443", true},
                    OriginCase{"Http", "http://10.1.2.3", "http://10.1.2.3", true},
                    OriginCase{"Ipv6", "https://[FE80::1]:443", "https://[fe80::1]:443", true},
                    OriginCase{"NoScheme", "mis.example",
                               "--browser-origin \"mis.example\": not an origin such as "
                               "https://mis.clinic.example",
                               false},
                    OriginCase{"OtherScheme", "ws://mis.example",
                               "--browser-origin \"ws://mis.example\": the scheme is not "
                               "http or https",
                               false},
                    OriginCase{"Path", "https://mis.example/app",
                               "--browser-origin \"https://mis.example/app\": an origin has "
                               "no path, query, fragment or user name",
                               false},
                    OriginCase{"UserInfo", "https://u@mis.example",
                               "--browser-origin \"https://u@mis.example\": an origin has "
                               "no path, query, fragment or user name",
                               false},
                    OriginCase{"NoHost", "https://", "--browser-origin \"https://\": no host", false},
                    OriginCase{"BadHost", "https://mis_example",
                               "--browser-origin \"https://mis_example\": the host is not a "
                               "host name or IP address",
                               false},
                    OriginCase{"EmptyPort", "https://mis.example:",
                               "--browser-origin \"https://mis.example:\": the port is "
                               "not a number from 1 to 65535",
                               false},
                    OriginCase{"BigPort", "https://mis.example:70000",
                               "--browser-origin \"https://mis.example:70000\": the "
                               "port is not a number from 1 to 65535",
                               false},
                    OriginCase{"OpenBracket", "https://[::1",
                               "--browser-origin \"https://[::1\": an IPv6 address without its "
                               "closing bracket",
                               false}),
    [](const auto& info) { return info.param.name; });

// One origin is listed under both policy names, and the layout is compared byte for byte. The
// tests of Run use this function's result as the expected content of the policy files.
TEST(PolicyTextTest, ListsTheOriginUnderEachName) {
  EXPECT_EQ(PolicyText("https://mis.example"), R"({
  "LocalNetworkAccessAllowedForUrls": [
    "https://mis.example"
  ],
  "LoopbackNetworkAllowedForUrls": [
    "https://mis.example"
  ]
}
)");
}

TEST(FirefoxSkipDomainTest, IsTheOriginsHostAlone) {
  EXPECT_EQ(FirefoxSkipDomain("https://mis.clinic.example"), "mis.clinic.example");
  EXPECT_EQ(FirefoxSkipDomain("http://mis.example:8443"), "mis.example");
  EXPECT_EQ(FirefoxSkipDomain("https://[fe80::1]:443"), "fe80::1");
}

// One merge of the host "mis.example" into an existing policy file. The last two fields have
// defaults, so a row for a plain successful addition can leave them out.
struct FirefoxMergeCase {
  const char* name;
  std::optional<std::string> existing;  // policies.json's text, or no file
  std::string expected;                 // the merged file, or the error
  bool valid = true;
  // False when the host was listed before the merge. Run's tests show the effect: a file that
  // already has the host is reported as kept.
  bool added = true;
};

class FirefoxMergeTest : public testing::TestWithParam<FirefoxMergeCase> {};

// The expected JSON is written compactly in the table and laid out here before it is compared. It
// is parsed as ordered_json because the plain json type sorts its keys, which would hide a merge
// that reorders a site's policies.
TEST_P(FirefoxMergeTest, AddsTheHostAndKeepsEveryOtherKey) {
  const auto merged = MergeFirefoxPolicy(GetParam().existing, "mis.example");
  // The message picks the text or the error by what came back, since this assertion can fail
  // either way: a merge that should have been refused, or a refusal that was not expected.
  ASSERT_EQ(merged.has_value(), GetParam().valid) << (merged ? merged->text : merged.error());
  if (!merged) {
    EXPECT_EQ(merged.error(), GetParam().expected);
    return;
  }
  // In the given order, two spaces of indent, a final line feed.
  EXPECT_EQ(merged->text, nlohmann::ordered_json::parse(GetParam().expected).dump(2) + "\n");
  EXPECT_EQ(merged->added, GetParam().added);
}

// Missing levels are created, whether there is no file or an empty object. Hosts are compared
// without regard to case, so "MIS.example" counts as listed: it keeps its spelling, and added is
// false. Where a level has the wrong type the merge fails with a reason instead of replacing what
// it found, because overwriting would lose the site's own setting.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirefoxMergeTest,
    testing::Values(
        FirefoxMergeCase{"NoFile", std::nullopt,
                         R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["mis.example"]}}})"},
        FirefoxMergeCase{"EmptyObject", "{}", R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["mis.example"]}}})"},
        // IT's policies, its own keys of the policy and its own hosts stay, in their order.
        FirefoxMergeCase{
            "OtherPoliciesAndHosts",
            R"({"policies":{"DisableTelemetry":true,"LocalNetworkAccess":{"Enabled":true,"SkipDomains":["lab.example"],"Locked":true}},"x":1})",
            R"({"policies":{"DisableTelemetry":true,"LocalNetworkAccess":{"Enabled":true,"SkipDomains":["lab.example","mis.example"],"Locked":true}},"x":1})"},
        FirefoxMergeCase{"ListedAlreadyInOtherCase",
                         R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["MIS.example"]}}})",
                         R"({"policies":{"LocalNetworkAccess":{"SkipDomains":["MIS.example"]}}})", true, false},
        FirefoxMergeCase{"NotJson", "{\"policies\": {", "it is not valid JSON", false},
        FirefoxMergeCase{"NotAnObject", "[]", "it is not a JSON object", false},
        FirefoxMergeCase{"PoliciesNotAnObject", R"({"policies":[]})", "its \"policies\" is not an object", false},
        FirefoxMergeCase{"PolicyNotAnObject", R"({"policies":{"LocalNetworkAccess":true}})",
                         "its \"LocalNetworkAccess\" policy is not an object", false},
        FirefoxMergeCase{"ListNotAList", R"({"policies":{"LocalNetworkAccess":{"SkipDomains":"mis.example"}}})",
                         "its \"LocalNetworkAccess\" \"SkipDomains\" is not a list", false}),
    [](const auto& info) { return info.param.name; });

// Chrome and Edge get the full origin under two policies each, with its port, while Firefox gets
// the host alone. Each list is flattened into one string so that a failure prints whole rows. The
// order of the lists is part of the expectation.
TEST(RegistryPolicyListsTest, ListTheOriginForChromeAndEdgeAndItsHostForFirefox) {
  const auto lists = RegistryPolicyLists("https://mis.example:8443");
  std::vector<std::string> rows;
  for (const auto& list : lists) rows.push_back(list.key + " = " + list.entry + " (" + list.remembered + ")");
  // The extra parentheses around the vector keep the macro from taking the commas between its
  // elements as separators of its own arguments.
  EXPECT_EQ(rows,
            (std::vector<std::string>{
                "SOFTWARE\\Policies\\Google\\Chrome\\LocalNetworkAccessAllowedForUrls = https://mis.example:8443 "
                "(Chrome LocalNetworkAccessAllowedForUrls)",
                "SOFTWARE\\Policies\\Google\\Chrome\\LoopbackNetworkAllowedForUrls = https://mis.example:8443 "
                "(Chrome LoopbackNetworkAllowedForUrls)",
                "SOFTWARE\\Policies\\Microsoft\\Edge\\LocalNetworkAccessAllowedForUrls = https://mis.example:8443 "
                "(Edge LocalNetworkAccessAllowedForUrls)",
                "SOFTWARE\\Policies\\Microsoft\\Edge\\LoopbackNetworkAllowedForUrls = https://mis.example:8443 "
                "(Edge LoopbackNetworkAllowedForUrls)",
                "SOFTWARE\\Policies\\Mozilla\\Firefox\\LocalNetworkAccess\\SkipDomains = mis.example "
                "(Firefox LocalNetworkAccess SkipDomains)",
            }));
  // An empty origin must give an empty entry in each list, Firefox's host included. PlanPolicyList
  // takes an empty wanted value as the uninstall, so a leftover piece of text here would add an
  // entry instead of removing one.
  for (const auto& list : RegistryPolicyLists("")) EXPECT_EQ(list.entry, "") << list.key;
}

// One numbered policy list and the change planned for it. The map goes from an entry's number,
// kept as text, to its value.
struct PolicyListCase {
  const char* name;
  std::map<std::string, std::string> entries;
  std::string wanted;  // empty: the uninstall
  // The number remembered from the last install, or empty if none was. Together with the value in
  // the next field it tells whether the entry is still the install's own: number and value must
  // both match.
  std::string ours;
  std::string before;
  PolicyListChange change;
};

class PolicyListTest : public testing::TestWithParam<PolicyListCase> {};

// Compares the planned change field by field, so that a failure names the part that is wrong. A
// field which a row leaves out is expected to be empty, meaning no such step.
TEST_P(PolicyListTest, TouchesOnlyTheInstallsOwnEntry) {
  const auto& row = GetParam();
  const auto change = PlanPolicyList(row.entries, row.wanted, row.ours, row.before);
  EXPECT_EQ(change.remove, row.change.remove);
  EXPECT_EQ(change.add, row.change.add);
  EXPECT_EQ(change.ours, row.change.ours);
}

// With 1, 2 and 4 taken the new entry gets 3; number 2 counts as taken although its value is
// empty. A new origin "b" frees the install's own number 2 and then uses it again. If entry 1 now
// reads "it" where "a" was remembered, it is no longer the install's, so it stays and "b" goes to
// 2. An origin that IT has listed itself is neither added nor remembered, so a later uninstall
// leaves it alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyListTest,
    testing::Values(PolicyListCase{"FirstInstall", {}, "a", "", "", {.remove = "", .add = "1", .ours = "1"}},
                    // IT's entries keep their numbers, whatever they hold (a value of another type reads as empty).
                    PolicyListCase{
                        "NextFreeNumber", {{"1", "it"}, {"2", ""}, {"4", "x"}}, "a", "", "", {.add = "3", .ours = "3"}},
                    PolicyListCase{"ListedByIt", {{"1", "a"}}, "a", "", "", {}},
                    PolicyListCase{"ReinstallKeepsItsEntry", {{"1", "it"}, {"2", "a"}}, "a", "2", "a", {.ours = "2"}},
                    PolicyListCase{"NewOriginReplacesItsOwn",
                                   {{"1", "it"}, {"2", "a"}},
                                   "b",
                                   "2",
                                   "a",
                                   {.remove = "2", .add = "2", .ours = "2"}},
                    // IT took the install's entry over: it stays, and the new origin goes to a free number.
                    PolicyListCase{"TakenOverStays", {{"1", "it"}}, "b", "1", "a", {.add = "2", .ours = "2"}},
                    PolicyListCase{"ItsEntryGone", {}, "a", "3", "a", {.add = "1", .ours = "1"}},
                    PolicyListCase{"UninstallTakesItsOwn", {{"1", "it"}, {"2", "a"}}, "", "2", "a", {.remove = "2"}},
                    PolicyListCase{"UninstallLeavesATakenOne", {{"2", "it"}}, "", "2", "a", {}},
                    PolicyListCase{"UninstallWithNothingRemembered", {{"1", "a"}}, "", "", "a", {}}),
    [](const auto& info) { return info.param.name; });

// ---- writing ----

class WriteFileTest : public testing::Test {
 protected:
  // Googletest builds a new fixture for each test, so no test sees files that another one made.
  TempDirectory directory_;

  // Lists the directory's direct entries, hidden ones included, so a temporary file left behind by
  // a write shows up as an extra name. Subfolders are named but not entered.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory_.Path())) {
      names.push_back(entry.path().filename().string());
    }
    // The iterator's order is unspecified, so the names are sorted to be compared with a fixed
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A check that lets any temporary file through: an empty Status means success. Tests that are not
// about the check pass this one.
const auto ACCEPT = [](const std::filesystem::path&) -> api::Status { return {}; };

// Uses lstat so that a link is reported as a link and not as the file it points to. A failure is
// recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
// caller then gets a zeroed struct.
struct stat LinkStatus(const std::filesystem::path& path) {
  struct stat info = {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

struct OldModeCase {
  const char* name;
  mode_t mode;
};

// Takes its parameter through WithParamInterface because WriteFileTest already derives from
// testing::Test. TestWithParam would bring in that base a second time.
class ReplaceFileTest : public WriteFileTest, public testing::WithParamInterface<OldModeCase> {};

// A site's chmod, looser (a world-writable file anyone could point at another key) or not, is not kept.
TEST_P(ReplaceFileTest, ReplacesTheFileWithTheModeAndGroupGivenNotItsOwn) {
  // The pointer leads into storage that a later group lookup may overwrite. It is read again after
  // the write, so copy the gr_gid first if this test ever comes to ask for a second group.
  const struct group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const auto path = directory_ / "mix.json";
  WriteFile(path, "old");
  ASSERT_EQ(::chmod(path.c_str(), GetParam().mode), 0);
  // Giving a file to another user needs privilege. The foreign owner and group make the later
  // checks meaningful: had the write kept the old ownership, uid and gid would still be 65534.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  const auto written = WriteFileAtomically(path, "new\n", {.mode = 0640, .group = "daemon"}, ACCEPT);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->replacedLink, std::nullopt);
  EXPECT_EQ(ReadFile(path), "new\n");
  const struct stat info = LinkStatus(path);
  // The mask 07777 takes in the set-user-ID, set-group-ID and sticky bits too, so an extra special
  // bit would fail the test along with a wrong permission.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_gid, daemon->gr_gid);
  EXPECT_EQ(Names(), std::vector<std::string>{"mix.json"});
}

// Starting modes both looser and tighter than the target. Each must end as 0640, so 0600 is
// widened for the group just as 0666 is narrowed.
INSTANTIATE_TEST_SUITE_P(Modes, ReplaceFileTest,
                         testing::Values(OldModeCase{"WorldWritable", 0666}, OldModeCase{"WorldReadable", 0604},
                                         OldModeCase{"OwnerOnly", 0600}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the link leads to a file or to nothing. A dangling link matters because an exists()
// check that follows links would report the path as free.
struct LinkCase {
  const char* name;
  bool targetExists;
};

class ReplaceLinkTest : public WriteFileTest, public testing::WithParamInterface<LinkCase> {};

// A link is never followed: neither written through nor taken for the file's owner and mode.
TEST_P(ReplaceLinkTest, ReplacesTheLinkByAFileOfItsOwnAndLeavesItsTarget) {
  const auto target = directory_ / "elsewhere.json";
  if (GetParam().targetExists) {
    WriteFile(target, "the target's own");
    ASSERT_EQ(::chmod(target.c_str(), 0666), 0);
    // The target differs from the new file in owner, mode and text, so a write that went through
    // the link, or that copied the target's attributes, is caught by one of the checks below.
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  const auto path = directory_ / "mix.json";
  std::filesystem::create_symlink(target, path);
  const auto written = WriteFileAtomically(path, "new\n", {.mode = 0640}, ACCEPT);
  ASSERT_TRUE(written.has_value()) << written.error().text;
  // The result carries the link's target as the link had it, even where no file is there. Run
  // needs it for the line that tells the user what was replaced.
  EXPECT_EQ(written->replacedLink, target);
  const struct stat info = LinkStatus(path);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(path), "new\n");
  // An existing target must keep its text, mode and owner. For the dangling link the listing is
  // the proof: writing through it would have created elsewhere.json.
  if (GetParam().targetExists) {
    EXPECT_EQ(ReadFile(target), "the target's own");
    const struct stat targetInfo = LinkStatus(target);
    EXPECT_EQ(targetInfo.st_mode & 07777, 0666u);
    EXPECT_EQ(targetInfo.st_uid, 65534u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"elsewhere.json", "mix.json"}));
  } else {
    EXPECT_EQ(Names(), std::vector<std::string>{"mix.json"});
  }
}

INSTANTIATE_TEST_SUITE_P(Links, ReplaceLinkTest,
                         testing::Values(LinkCase{"ToAnotherUsersWorldWritableFile", true},
                                         LinkCase{"Dangling", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriteFileTest, MakesANewFileAndItsFolderWithTheModesAndGroupGiven) {
  // Any group the system has stands in for clinic-agent: daemon is on every Debian system.
  const struct group* daemon = ::getgrnam("daemon");
  ASSERT_NE(daemon, nullptr);
  const auto path = directory_ / "etc" / "clinic-agent" / "card_reader.json";
  // Two folder levels are missing here, etc and clinic-agent inside it. The checks below cover the
  // new file and the folder that directly holds it, each with its own mode but the same group.
  ASSERT_TRUE(
      WriteFileAtomically(path, "{}", {.mode = 0640, .group = "daemon", .folderMode = 0750}, ACCEPT).has_value());
  struct stat info = {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_gid, daemon->gr_gid);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  EXPECT_EQ(info.st_gid, daemon->gr_gid);
}

// An unknown group is no error: the write succeeds and the text is in place. This lets the program
// run on a system where the service's group has not been created.
TEST_F(WriteFileTest, AGroupTheSystemLacksIsLeftAlone) {
  const auto path = directory_ / "mix.json";
  ASSERT_TRUE(WriteFileAtomically(path, "{}", {.mode = 0640, .group = "no-such-group-here"}, ACCEPT).has_value());
  EXPECT_EQ(ReadFile(path), "{}");
}

// The check runs on the temporary file before it replaces the old one, so a refusal can still be
// undone by deleting the temporary. The test follows this from both sides: the check saw "new
// bytes", yet the path still holds "old bytes" and nothing else remains in the folder.
TEST_F(WriteFileTest, ARefusedTemporaryFileLeavesTheOldOneAndNoTrace) {
  const auto path = directory_ / "scanner.json";
  WriteFile(path, "old bytes");
  std::string seen;
  // Reads the file at the path it is handed, so what it stores is what was on disk at that moment,
  // and then refuses. The error's text must reach the caller unchanged.
  const auto refuse = [&seen](const std::filesystem::path& temporary) -> api::Status {
    seen = ReadFile(temporary);
    return api::Fail("refused");
  };
  const auto written = WriteFileAtomically(path, "new bytes", {}, refuse);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text, "refused");
  EXPECT_EQ(seen, "new bytes");  // the check reads the whole new text before it takes the old file's place
  EXPECT_EQ(ReadFile(path), "old bytes");
  EXPECT_EQ(Names(), std::vector<std::string>{"scanner.json"});
}

// A file cannot take the place of a folder, so the write must fail and name the path. The listing
// shows that the folder is still there and that the temporary file was removed after the failure.
TEST_F(WriteFileTest, AFolderInTheWayIsAnError) {
  std::filesystem::create_directory(directory_ / "card_reader.json");
  const auto written = WriteFileAtomically(directory_ / "card_reader.json", "{}", {}, ACCEPT);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().text.find("card_reader.json"), std::string::npos) << written.error().text;
  EXPECT_EQ(Names(), std::vector<std::string>{"card_reader.json"});
}

// ---- the whole program ----

struct Outcome {
  // What a caller of the program would see: its exit status and the text of its two output
  // streams, kept apart because notices go to err and results to out.
  int status;
  std::string out;
  std::string err;
};

// Runs the program within the test process. Run writes to the streams it is given, so string
// streams can catch the output without redirecting the real ones.
Outcome RunWith(std::vector<std::string> arguments) {
  std::ostringstream out, err;
  const int status = Run(arguments, out, err);
  return {status, out.str(), err.str()};
}

// Adds nothing of its own; it gives the tests of the whole program their own suite name while they
// use the directory and listing of WriteFileTest.
class RunTest : public WriteFileTest {};

TEST_F(RunTest, InvalidValuesLeaveTheFileByteForByte) {
  const auto path = directory_ / "card_reader.json";
  // The uneven spacing and the blanks at the end are deliberate: a run that parsed this file and
  // wrote it again would change them even if the values stayed the same.
  WriteFile(path, "{ \"server\": {\"server_port\": 6000} }  \n");
  // The rows fail at different points, from an unknown option to a bad port, a bad mode and an
  // origin with a path. Each must give the usage status and exactly one line on err. One file
  // serves all four, so it is compared once after the loop.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--port", "abc"}, {"--mode", "pull"}, {"--browser-origin", "https://x/y"}, {"--bogus"}}) {
    std::vector<std::string> arguments{"--conf-dir", directory_.Path().string()};
    arguments.insert(arguments.end(), bad.begin(), bad.end());
    const auto outcome = RunWith(arguments);
    EXPECT_EQ(outcome.status, EXIT_USAGE) << bad.front();
    EXPECT_TRUE(outcome.err.starts_with("clinic-agent-configure: ")) << outcome.err;
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
  EXPECT_EQ(ReadFile(path), "{ \"server\": {\"server_port\": 6000} }  \n");
  EXPECT_EQ(Names(), std::vector<std::string>{"card_reader.json"});
}

TEST_F(RunTest, CheckAndKeepExistingWriteNothing) {
  const auto conf = directory_.Path().string();
  // With --check the values are examined and the run succeeds, but the folder stays empty: not
  // even the configuration file that a normal run would create.
  auto outcome = RunWith({"--conf-dir", conf, "--check", "--port", "5001"});
  EXPECT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_TRUE(Names().empty());

  // The text is not JSON, and the run below still succeeds, so --keep-existing does not require
  // the kept file to be readable. The name matters: "both" uses mix.json, and under another name
  // the file would not be found.
  WriteFile(directory_ / "mix.json", "site's own");
  outcome = RunWith({"--conf-dir", conf, "--service", "both", "--serial-port", "COM1", "--keep-existing"});
  EXPECT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_EQ(ReadFile(directory_ / "mix.json"), "site's own");
  // Kept, but still checked: a wrong value is refused all the same.
  outcome = RunWith({"--conf-dir", conf, "--service", "both", "--port", "abc", "--keep-existing"});
  EXPECT_EQ(outcome.status, EXIT_USAGE);
}

// Replacing a link is a success with a notice, so the status is EXIT_DONE although err is not
// empty. The usual "Wrote" line still goes to out. No service is given, and the default one uses
// card_reader.json.
TEST_F(RunTest, ALinkReplacedIsSaidInOneLine) {
  const auto target = directory_ / "shared.json";
  WriteFile(target, "{}");
  std::filesystem::create_symlink(target, directory_ / "card_reader.json");
  const auto outcome = RunWith({"--conf-dir", directory_.Path().string()});
  EXPECT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_EQ(outcome.err, "clinic-agent-configure: " + (directory_ / "card_reader.json").string() + " was a link to \"" +
                             target.string() +
                             "\": replaced by a file of its own (the link's target is left as it was)\n");
  EXPECT_EQ(outcome.out, "Wrote " + (directory_ / "card_reader.json").string() + ".\n");
  EXPECT_EQ(ReadFile(target), "{}");
}

// With --keep-existing the link itself is what is kept. The message names its target because the
// settings in force are really those of that other file.
TEST_F(RunTest, ALinkKeptIsNamedWithItsTarget) {
  const auto target = directory_ / "shared.json";
  WriteFile(target, "{}");
  std::filesystem::create_symlink(target, directory_ / "card_reader.json");
  const auto outcome = RunWith({"--conf-dir", directory_.Path().string(), "--keep-existing"});
  EXPECT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_EQ(outcome.out, "Kept " + (directory_ / "card_reader.json").string() + " (a link to \"" + target.string() +
                             "\") as it was.\n");
  EXPECT_TRUE(std::filesystem::is_symlink(directory_ / "card_reader.json"));
}

// No service means no configuration, and its folder is not created either. The origin still goes
// into the policies under --policy-dir. Firefox's file is compared as parsed JSON, so its layout
// plays no part here; the merge test covers that.
TEST_F(RunTest, ServiceNoneWritesOnlyThePolicies) {
  const auto outcome = RunWith({"--conf-dir", (directory_ / "conf").string(), "--service", "none", "--browser-origin",
                                "https://mis.example", "--policy-dir", directory_.Path().string()});
  ASSERT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_FALSE(std::filesystem::exists(directory_ / "conf"));
  for (const auto& file : PolicyFiles(directory_.Path())) EXPECT_EQ(ReadFile(file), PolicyText("https://mis.example"));
  EXPECT_EQ(nlohmann::json::parse(ReadFile(FirefoxPolicyFile(directory_.Path()))),
            nlohmann::json::parse(R"({"policies": {"LocalNetworkAccess": {"SkipDomains": ["mis.example"]}}})"));
}

// The comma after true makes the file invalid JSON. The status is EXIT_FAILED rather than
// EXIT_USAGE, since the arguments are right and the fault lies in a file. The merge has to be
// worked out before the first write: otherwise the configuration or the other policy files would
// already exist when the run stops, and the site would be half configured.
TEST_F(RunTest, FirefoxPoliciesThatCannotBeMergedStopTheRunBeforeAnythingIsWritten) {
  const auto policies = FirefoxPolicyFile(directory_.Path());
  std::filesystem::create_directories(policies.parent_path());
  WriteFile(policies, "{\"policies\": {\"DisableTelemetry\": true,}}\n");
  const auto outcome = RunWith({"--conf-dir", (directory_ / "conf").string(), "--browser-origin", "https://mis.example",
                                "--policy-dir", directory_.Path().string()});
  EXPECT_EQ(outcome.status, EXIT_FAILED);
  EXPECT_EQ(outcome.err, "clinic-agent-configure: " + policies.string() +
                             ": it is not valid JSON; it was left as it is (mend it and run again)\n");
  EXPECT_EQ(ReadFile(policies), "{\"policies\": {\"DisableTelemetry\": true,}}\n");
  EXPECT_FALSE(std::filesystem::exists(directory_ / "conf"));
  for (const auto& file : PolicyFiles(directory_.Path())) EXPECT_FALSE(std::filesystem::exists(file)) << file;
}

TEST_F(RunTest, ANewFirefoxPolicyFileKeepsTheInstallationsPolicies) {
  // Firefox reads the installation's file only while the system's is missing: the new one takes its policies.
  const auto installation = FirefoxDistributionPolicyFiles(directory_.Path()).front();
  std::filesystem::create_directories(installation.parent_path());
  WriteFile(installation, R"({"policies": {"DisableTelemetry": true}})");
  // Kept in a variable because the test runs the program twice with the same arguments and expects
  // a different outcome the second time.
  const std::vector<std::string> arguments{"--service",           "none",         "--browser-origin",
                                           "https://mis.example", "--policy-dir", directory_.Path().string()};
  auto outcome = RunWith(arguments);
  ASSERT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  const auto policies = FirefoxPolicyFile(directory_.Path());
  EXPECT_EQ(nlohmann::json::parse(ReadFile(policies)), nlohmann::json::parse(R"({"policies": {"DisableTelemetry": true,
                                                   "LocalNetworkAccess": {"SkipDomains": ["mis.example"]}}})"));
  EXPECT_NE(outcome.out.find("Wrote " + policies.string() + ", with the policies of " + installation.string()),
            std::string::npos)
      << outcome.out;
  // The installation's file is a source to copy from and must stay as it was; the host is added
  // just to the new file.
  EXPECT_EQ(ReadFile(installation), R"({"policies": {"DisableTelemetry": true}})");

  // Run again: the system's file lists the host already and is left as it is.
  const auto text = ReadFile(policies);
  // The file made by the first run is now the one that counts. It lists mis.example, so the run
  // reports it as kept, and comparing the text before and after shows that it was not altered.
  outcome = RunWith(arguments);
  ASSERT_EQ(outcome.status, EXIT_DONE) << outcome.err;
  EXPECT_NE(outcome.out.find("Kept " + policies.string() + ": it lets mis.example through already."), std::string::npos)
      << outcome.out;
  EXPECT_EQ(ReadFile(policies), text);
}

// Since --conf-dir is given, the certificate is expected in that folder, which is empty. The
// missing file stops the run because --enable would start a service that cannot serve HTTPS, and
// the check comes before the configuration is written, so the folder stays empty.
TEST_F(RunTest, EnableOnHttpsWithoutItsFilesWritesNothing) {
  const auto outcome = RunWith({"--conf-dir", directory_.Path().string(), "--use-ssl", "1", "--enable"});
  EXPECT_EQ(outcome.status, EXIT_USAGE);
  EXPECT_EQ(outcome.err, "clinic-agent-configure: --cert-file \"" + (directory_ / "cert.pem").string() +
                             "\": no such file, and HTTPS (use_ssl) cannot start without it (put it there first, "
                             "or leave out --enable)\n");
  EXPECT_TRUE(Names().empty());
}

// Both options are valid on their own and clash only together: with "none" there is no service to
// enable. The run reports this as a usage error.
TEST_F(RunTest, EnableNeedsAService) {
  const auto outcome = RunWith({"--conf-dir", directory_.Path().string(), "--service", "none", "--enable"});
  EXPECT_EQ(outcome.status, EXIT_USAGE);
  EXPECT_EQ(outcome.err, "clinic-agent-configure: --enable needs --service card, scanner or both\n");
}

}  // namespace
}  // namespace extension::configure
