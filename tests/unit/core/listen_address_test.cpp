/*
 * Checks how the text of server.listen_address is turned into a ListenAddress, and which texts are
 * refused. Accepted texts are parsed and then passed to IsLoopbackOnly, so each case covers both
 * functions. Refused ones fall into two groups: texts that are no plain address, where only the
 * start of the error is compared, and well-formed addresses that cannot serve as a listening
 * address, where the whole message is. A last test bounds the length of the message.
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

// The parsed address is compared as text, so it must come out just as the table writes it.
TEST_P(ParseListenAddressTest, ReadsTheFormAndTellsWhetherOnlyThisMachineCanConnect) {
  const auto parsed = ParseListenAddress(GetParam().text);
  ASSERT_TRUE(parsed) << parsed.error().text;
  EXPECT_EQ(parsed->kind, GetParam().parsed.kind);
  EXPECT_EQ(parsed->address, GetParam().parsed.address);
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
                    // The neighbours of the addresses no server can be bound to (below) are ordinary ones.
                    ParseCase{"LastUnicastBeforeMulticast", "223.255.255.255", {Kind::ONE, "223.255.255.255"}, false},
                    ParseCase{"FirstAfterMulticast", "240.0.0.1", {Kind::ONE, "240.0.0.1"}, false},
                    ParseCase{"AlmostBroadcast", "255.255.255.254", {Kind::ONE, "255.255.255.254"}, false},
                    ParseCase{"SiteLocalIpv6", "fec0::1", {Kind::ONE, "fec0::1"}, false},
                    ParseCase{"UniqueLocalIpv6", "fd00::1", {Kind::ONE, "fd00::1"}, false},
                    ParseCase{"LastBeforeMapped", "::fffe:7f00:1", {Kind::ONE, "::fffe:7f00:1"}, false}),
    [](const auto& info) { return info.param.name; });

class RefusedListenAddressTest : public testing::TestWithParam<std::string> {};

TEST_P(RefusedListenAddressTest, FailsNamingTheKey) {
  const auto parsed = ParseListenAddress(GetParam());
  ASSERT_FALSE(parsed);
  // Only the beginning is fixed, up to the quote that opens the refused value; the reason after it
  // may differ between cases.
  EXPECT_TRUE(parsed.error().text.starts_with("server.listen_address \"")) << parsed.error().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedListenAddressTest,
                         testing::Values("localhost", "example.org", "127.0.0.1:5000", "[127.0.0.1]", "[::1",
                                         " 127.0.0.1", "127.0.0.1 ", "**", "1.2.3", "256.1.1.1", "fe80::1%eth0",
                                         std::string("127.0.0.1\0x", 11), "[]"));

struct UnbindableCase {
  const char* name;
  std::string text;
  std::string error;
};

class UnbindableListenAddressTest : public testing::TestWithParam<UnbindableCase> {};

// Each would be read as an address and then fail the start with "bind: Invalid argument", or serve nobody.
TEST_P(UnbindableListenAddressTest, FailsSayingWhy) {
  const auto parsed = ParseListenAddress(GetParam().text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, GetParam().error);
}

// The prefixes give the edges tested below: /4 covers first bytes 224 to 239, and /10 covers fe80
// to febf.
constexpr const char* MULTICAST_V4 = "a multicast address (224.0.0.0/4), which no connection can reach";
constexpr const char* MULTICAST_V6 = "a multicast address (ff00::/8), which no connection can reach";
constexpr const char* LINK_LOCAL =
    "a link-local address (fe80::/10), which can only be listened on through a network interface, and "
    "listen_address names none";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnbindableListenAddressTest,
    testing::Values(
        UnbindableCase{"MappedLoopback", "::ffff:127.0.0.1",
                       "server.listen_address \"::ffff:127.0.0.1\": an IPv4-mapped IPv6 address, which an IPv6 socket "
                       "cannot listen on; write 127.0.0.1 instead"},
        UnbindableCase{"MappedAny", "::ffff:0.0.0.0",
                       "server.listen_address \"::ffff:0.0.0.0\": an IPv4-mapped IPv6 address, which an IPv6 socket "
                       "cannot listen on; write 0.0.0.0 instead"},
        UnbindableCase{"MappedInHexBrackets", "[::FFFF:c0a8:105]",
                       "server.listen_address \"[::FFFF:c0a8:105]\": an IPv4-mapped IPv6 address, which an IPv6 "
                       "socket cannot listen on; write 192.168.1.5 instead"},
        UnbindableCase{"MulticastV4", "224.0.0.1", std::string("server.listen_address \"224.0.0.1\": ") + MULTICAST_V4},
        UnbindableCase{"LastMulticastV4", "239.255.255.255",
                       std::string("server.listen_address \"239.255.255.255\": ") + MULTICAST_V4},
        UnbindableCase{"MulticastV6", "ff02::1", std::string("server.listen_address \"ff02::1\": ") + MULTICAST_V6},
        UnbindableCase{"Broadcast", "255.255.255.255",
                       "server.listen_address \"255.255.255.255\": the broadcast address, which no connection can "
                       "reach"},
        UnbindableCase{"LinkLocal", "fe80::1", std::string("server.listen_address \"fe80::1\": ") + LINK_LOCAL},
        UnbindableCase{"LastLinkLocalBracketed", "[febf::ffff]",
                       std::string("server.listen_address \"[febf::ffff]\": ") + LINK_LOCAL}),
    [](const auto& info) { return info.param.name; });

// The limit of 250 leaves room for the shortened quote and the reason, and the message gives the
// full length so that the reader can tell that the value was cut.
TEST(ListenAddressErrorTest, QuotesAtMostAHundredCharactersOfAHugeValue) {
  const auto parsed = ParseListenAddress(std::string(1'000'000, '9'));
  ASSERT_FALSE(parsed);
  EXPECT_LT(parsed.error().text.size(), 250u);
  EXPECT_NE(parsed.error().text.find("(1000000 bytes)"), std::string::npos) << parsed.error().text;
}

}  // namespace
}  // namespace extension::config
