/*
 * ParseListenAddress turns the configured text into a kind plus an address, and IsLoopbackOnly
 * then judges that parsed value. Accepted forms go through both functions in one test; refused
 * ones must yield an error that starts with the configuration key and the quoted value.
 */
#include "extension/config/listen_address.h"

#include <gtest/gtest.h>

#include <string>

namespace extension::config {
namespace {

using Kind = ListenAddress::Kind;

struct ParseCase {
  const char* name;
  std::string text;
  ListenAddress parsed;
  bool loopbackOnly;
};

class ParseListenAddressTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseListenAddressTest, ReadsTheFormAndTellsWhetherOnlyThisMachineCanConnect) {
  const auto parsed = ParseListenAddress(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(*parsed, GetParam().parsed);
  EXPECT_EQ(IsLoopbackOnly(*parsed), GetParam().loopbackOnly);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseListenAddressTest,
    testing::Values(ParseCase{"EmptyIsLoopback", "", {Kind::LOOPBACK, ""}, true},
                    ParseCase{"StarIsEveryAddress", "*", {Kind::EVERY, ""}, false},
                    ParseCase{"Ipv4Loopback", "127.0.0.1", {Kind::ONE, "127.0.0.1"}, true},
                    ParseCase{"OtherIpv4LoopbackAddress", "127.8.9.10", {Kind::ONE, "127.8.9.10"}, true},
                    ParseCase{"Ipv6Loopback", "::1", {Kind::ONE, "::1"}, true},
                    ParseCase{"BracketedIpv6", "[::1]", {Kind::ONE, "::1"}, true},
                    ParseCase{"LanAddress", "192.168.1.5", {Kind::ONE, "192.168.1.5"}, false},
                    ParseCase{"Ipv4Any", "0.0.0.0", {Kind::ONE, "0.0.0.0"}, false},
                    ParseCase{"Ipv6Any", "::", {Kind::ONE, "::"}, false},
                    ParseCase{"MappedIpv4Loopback", "::ffff:127.0.0.1", {Kind::ONE, "::ffff:127.0.0.1"}, true},
                    ParseCase{"LinkLocalIpv6", "fe80::1", {Kind::ONE, "fe80::1"}, false}),
    [](const auto& info) { return info.param.name; });

class RefusedListenAddressTest : public testing::TestWithParam<std::string> {};

TEST_P(RefusedListenAddressTest, FailsNamingTheKey) {
  const auto parsed = ParseListenAddress(GetParam());
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().text.starts_with("server.listen_address \"")) << parsed.error().text;
}

// Host names, ports, zone suffixes and surrounding spaces are refused, not trimmed or resolved.
// The explicit length 11 keeps the NUL and the "x" after the nine address characters; without it
// the string would end early and be a valid address.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedListenAddressTest,
                         testing::Values("localhost", "example.org", "127.0.0.1:5000", "[127.0.0.1]", "[::1",
                                         " 127.0.0.1", "127.0.0.1 ", "**", "1.2.3", "256.1.1.1", "fe80::1%eth0",
                                         std::string("127.0.0.1\0x", 11), "[]"));

TEST(ListenAddressErrorTest, QuotesAtMostAHundredCharactersOfAHugeValue) {
  // The message must stay short for a value of any size, yet still state the full length of
  // 1000000 bytes.
  const auto parsed = ParseListenAddress(std::string(1'000'000, '9'));
  ASSERT_FALSE(parsed);
  EXPECT_LT(parsed.error().text.size(), 250u);
  EXPECT_NE(parsed.error().text.find("(1000000 bytes)"), std::string::npos) << parsed.error().text;
}

}  // namespace
}  // namespace extension::config
