/*
 * Pins how JSON text becomes server settings and how address literals are read. Read feeds text to
 * ReadSettings, and each test checks one of two outcomes: settings with parsed server parts and
 * warnings, or an error whose exact text is compared. The address table at the end calls ParseIpv4
 * and ParseIpv6 directly, below the level of the settings. No state is shared between tests.
 */
#include "extension/config/settings.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "extension/config/ip_literal.h"

namespace extension::config {
namespace {

// Wraps the text in a string stream, so the tests go through the same ReadSettings call as a real
// stream would and need no file on disk.
api::Result<Settings> Read(const std::string& text) {
  std::istringstream input(text);
  return ReadSettings(input);
}

TEST(SettingsTest, AnEmptyFileServesLoopbackOverHttpToEveryPage) {
  const auto settings = Read("{}");
  // ASSERT rather than EXPECT: the lines below dereference the result, which holds no settings
  // when the load failed.
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->server.port, 5000);
  EXPECT_EQ(settings->server.listen.kind, ListenAddress::Kind::LOOPBACK);
  EXPECT_FALSE(settings->server.tls);
  EXPECT_FALSE(settings->server.push);
  EXPECT_TRUE(settings->server.allowedHosts.AnyPage());
  EXPECT_TRUE(settings->warnings.empty());
  // The file's values keep the defaults as they are logged and written back.
  EXPECT_EQ(settings->values.server.certFilePath, "cert.pem");
  EXPECT_EQ(settings->values.server.allowedHosts, "*");
}

TEST(SettingsTest, TheServerPartsAreParsedFromTheFile) {
  const auto settings = Read(R"({"server":{"server_port":8443,"listen_address":"[::1]","use_ssl":true,
    "cert_file_path":"/etc/a.pem","use_ws":true,"allowed_hosts":"mis.clinic, https://other.clinic:8443"}})");
  ASSERT_TRUE(settings) << settings.error().text;
  const auto& server = settings->server;
  EXPECT_EQ(server.port, 8443);
  EXPECT_EQ(server.listen.kind, ListenAddress::Kind::ONE);
  EXPECT_EQ(server.listen.ip, ParseIpv6("::1"));
  ASSERT_TRUE(server.tls);
  // The file names the certificate but no key, so the key path must come from its default while
  // the certificate path is replaced.
  EXPECT_EQ(*server.tls, (TlsFiles{.certificate = "/etc/a.pem", .key = "key.pem"}));
  EXPECT_TRUE(server.push);
  ASSERT_EQ(server.allowedHosts.Entries().size(), 2u);
  // The second entry is checked because it spells out a scheme and a port. The space after the
  // comma must not end up in the entry.
  EXPECT_EQ(server.allowedHosts.Entries()[1].scheme, "https");
  EXPECT_EQ(server.allowedHosts.Entries()[1].port, "8443");
  EXPECT_TRUE(settings->warnings.empty());
}

// The start-up logs these lines as they stand, in this order: the reach of the port first, then each
// allowed_hosts entry that can never match.
TEST(SettingsTest, WarningsAreWholeLinesInTheOrderLogged) {
  // The list splits into "a.clinic", "" and "b/c". The first can match and gives no warning; the
  // empty one between the commas still counts as an entry and is reported.
  const auto settings = Read(R"({"server":{"listen_address":"*","allowed_hosts":"a.clinic,,b/c"}})");
  ASSERT_TRUE(settings) << settings.error().text;
  EXPECT_EQ(settings->warnings,
            (std::vector<std::string>{
                "Warning: listening beyond loopback (listen_address \"*\", port 5000): other machines can read the "
                "patient's record",
                "Warning: allowed_hosts entry \"\" can never match a page: it is empty",
                "Warning: allowed_hosts entry \"b/c\" can never match a page: a page's origin has no path"}));
}

TEST(SettingsTest, AListenAddressThatDoesNotParseFailsTheLoad) {
  const auto settings = Read(R"({"server":{"listen_address":"localhost"}})");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text,
            "server.listen_address \"localhost\": not an IP address, \"*\" (every address) or empty (loopback only)");
}

TEST(SettingsTest, ADecoderErrorComesFirst) {
  // Both values are wrong. The address alone would fail the load, as in the test above, so this
  // error text proves that decoding is finished before addresses are parsed.
  const auto settings = Read(R"({"server":{"listen_address":"localhost","use_ws":1}})");
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().text, "json: cannot unmarshal number into config field server.use_ws of type bool");
}

struct IpCase {
  // The same text goes to both parsers. The loopback column is read only when one of them accepts
  // the text.
  const char* text;
  bool v4;
  bool v6;
  bool loopback;
};

class IpLiteralTest : public testing::TestWithParam<IpCase> {};

TEST_P(IpLiteralTest, ReadsEachFamilyAndItsLoopback) {
  const auto v4 = ParseIpv4(GetParam().text);
  const auto v6 = ParseIpv6(GetParam().text);
  EXPECT_EQ(v4.has_value(), GetParam().v4);
  EXPECT_EQ(v6.has_value(), GetParam().v6);
  // No row expects both families, so taking v4 first hides nothing. For a rejected text ip stays
  // empty and the loopback check is skipped.
  const auto ip = v4 ? v4 : v6;
  if (ip) EXPECT_EQ(ip->IsLoopback(), GetParam().loopback);
}

// Two rows are easy to get wrong: an IPv4-mapped loopback counts as IPv6 and not as loopback, and
// brackets are refused here although listen_address accepts "[::1]".
INSTANTIATE_TEST_SUITE_P(Cases, IpLiteralTest,
                         testing::Values(IpCase{"127.0.0.1", true, false, true},
                                         IpCase{"127.255.0.9", true, false, true},
                                         IpCase{"128.0.0.1", true, false, false}, IpCase{"::1", false, true, true},
                                         IpCase{"::2", false, true, false},
                                         IpCase{"::ffff:127.0.0.1", false, true, false},
                                         IpCase{"[::1]", false, false, false}, IpCase{"localhost", false, false, false},
                                         IpCase{"1.2.3", false, false, false}, IpCase{"", false, false, false}));

TEST(IpLiteralNulTest, ATextWithANulIsNoLiteral) {
  // The explicit lengths keep the NUL inside the string: 9 characters, the NUL and "x" make 11.
  // Built from a plain literal, the string would end at the NUL and be a valid address.
  EXPECT_FALSE(ParseIpv4(std::string("127.0.0.1\0x", 11)));
  EXPECT_FALSE(ParseIpv6(std::string("::1\0", 4)));
}

}  // namespace
}  // namespace extension::config
