/*
 * Tests the checks that decide whether an HTTP request may become a websocket: the search for a
 * token in header lists, the choice of refusal, and the body sent with a refusal. The handshake
 * cases start from one acceptable request, spoil part of it and compare the answer. Cases with two
 * faults fix the order of the checks: upgrade, method, version, host and origin, key.
 */
#include "extension/websocket/handshake.h"

#include <gtest/gtest.h>

namespace extension::websocket {
namespace {

struct TokenCase {
  // Each entry is a separate header value, which may itself be a comma-separated list.
  std::vector<std::string> values;
  const char* token;
  bool found;
};

class HasTokenTest : public testing::TestWithParam<TokenCase> {};

TEST_P(HasTokenTest, FindsTheTokenInCommaSeparatedLists) {
  EXPECT_EQ(HasToken(GetParam().values, GetParam().token), GetParam().found);
}

// Letter case and the blanks or tabs around an element do not matter, but the element must be the
// whole token, so "upgrades" is no match. Junk ends the reading of its own value only:
// {"upgrade;q=1, upgrade"} gives false, while {"upgrade;q=1", "Upgrade"} gives true from the
// second value. A match found before the trouble still counts, as in "upgrade,,keep-alive".
INSTANTIATE_TEST_SUITE_P(
    Cases, HasTokenTest,
    testing::Values(
        TokenCase{{"Upgrade"}, "upgrade", true}, TokenCase{{"keep-alive, Upgrade"}, "upgrade", true},
        TokenCase{{"keep-alive ,\tUPGRADE  "}, "upgrade", true}, TokenCase{{"keep-alive", "upgrade"}, "upgrade", true},
        TokenCase{{"keep-alive"}, "upgrade", false}, TokenCase{{}, "upgrade", false}, TokenCase{{""}, "upgrade", false},
        TokenCase{{"upgrades"}, "upgrade", false}, TokenCase{{"upgrade;q=1"}, "upgrade", false},  // not a lone token
        TokenCase{{"foo bar, upgrade"}, "upgrade", false},                                        // reading stops
        TokenCase{{"8, 13"}, "13", true}, TokenCase{{"8"}, "13", false}, TokenCase{{"13.0"}, "13", false},
        TokenCase{{"upgrade ,"}, "upgrade", true}, TokenCase{{"upgrade,,keep-alive"}, "upgrade", true},
        // an empty element stops the reading, as junk does
        TokenCase{{", upgrade"}, "upgrade", false}, TokenCase{{"keep-alive, ,upgrade"}, "upgrade", false},
        TokenCase{{"upgrade;q=1, upgrade"}, "upgrade", false}, TokenCase{{"keep-alive, upgrade x"}, "upgrade", false},
        TokenCase{{"upgrade;q=1", "Upgrade"}, "upgrade", true}));

// A request that passes every check; each case spoils one part of it.
HandshakeRequest GoodRequest() {
  // The "Good" case proves that this request passes unspoiled; without that, a refusal in another
  // case would not show that its own fault was the cause.
  return HandshakeRequest{.isGet = true,
                          .target = "/",
                          .host = {"localhost:5000"},
                          .connection = {"Upgrade"},
                          .upgrade = {"websocket"},
                          .version = {"13"},
                          .origin = {"http://clinic.example"},
                          .key = {"dGhlIHNhbXBsZSBub25jZQ=="}};
}

struct CheckCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*spoil)(HandshakeRequest&);
  // No value means that the handshake is accepted.
  std::optional<HandshakeRefusal> refusal;
};

constexpr HandshakeRefusal BAD{400, "Bad Request"};

class CheckHandshakeTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckHandshakeTest, GivesTheFirstFailingCheck) {
  // Built anew for each case, so that what one case spoils cannot leak into the next.
  HandshakeRequest request = GoodRequest();
  GetParam().spoil(request);
  EXPECT_EQ(CheckHandshake(request, config::AllowedHosts("clinic.example"), webserver::HostRule(false)),
            GetParam().refusal);
}

// A foreign name is answered by where it stands: 403 in Host or Origin, but 400 in an absolute
// target. A missing or empty key is refused, while one of 40 letters is accepted. In each case
// with two faults, the faults would give different statuses on their own, so the status tells
// which check came first.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckHandshakeTest,
    testing::Values(
        CheckCase{"Good", [](HandshakeRequest&) {}, std::nullopt},
        CheckCase{"NoConnectionUpgrade", [](HandshakeRequest& r) { r.connection = {"keep-alive"}; }, BAD},
        CheckCase{"NoUpgradeWebsocket", [](HandshakeRequest& r) { r.upgrade = {}; }, BAD},
        CheckCase{"NotGet", [](HandshakeRequest& r) { r.isGet = false; }, HandshakeRefusal{405, "Method Not Allowed"}},
        CheckCase{"WrongVersion", [](HandshakeRequest& r) { r.version = {"8"}; }, BAD},
        CheckCase{"OriginRefused", [](HandshakeRequest& r) { r.origin = {"http://evil.example"}; },
                  HandshakeRefusal{403, "Forbidden"}},
        CheckCase{"ForeignHost", [](HandshakeRequest& r) { r.host = {"evil.example:5000"}; },
                  HandshakeRefusal{403, "Forbidden"}},
        CheckCase{"ForeignHostWithoutOrigin",
                  [](HandshakeRequest& r) {
                    // With no Origin to judge, the refusal has to come from the Host alone.
                    r.host = {"evil.example"};
                    r.origin = {};
                  },
                  HandshakeRefusal{403, "Forbidden"}},
        CheckCase{"AbsoluteTargetForAnotherHost", [](HandshakeRequest& r) { r.target = "http://evil.example/"; }, BAD},
        CheckCase{"AbsoluteTargetForThisHost", [](HandshakeRequest& r) { r.target = "http://localhost:5000/"; },
                  std::nullopt},
        CheckCase{"NoKey", [](HandshakeRequest& r) { r.key = {}; }, BAD},
        CheckCase{"EmptyKey", [](HandshakeRequest& r) { r.key = {""}; }, BAD},
        CheckCase{"LongKeyAccepted", [](HandshakeRequest& r) { r.key = {std::string(40, 'k')}; }, std::nullopt},
        // The order of the checks decides the answer when several fail.
        CheckCase{"UpgradeBeforeMethod",
                  [](HandshakeRequest& r) {
                    // The wrong method alone would give 405, so 400 shows that the missing upgrade
                    // was met first.
                    r.upgrade = {};
                    r.isGet = false;
                  },
                  BAD},
        CheckCase{"MethodBeforeVersion",
                  [](HandshakeRequest& r) {
                    r.isGet = false;
                    r.version = {};
                  },
                  HandshakeRefusal{405, "Method Not Allowed"}},
        CheckCase{"VersionBeforeOrigin",
                  [](HandshakeRequest& r) {
                    r.version = {};
                    r.origin = {"http://evil"};
                  },
                  BAD},
        CheckCase{"VersionBeforeHost",
                  [](HandshakeRequest& r) {
                    r.version = {};
                    r.host = {"evil.example"};
                  },
                  BAD},
        CheckCase{"HostBeforeOrigin",
                  [](HandshakeRequest& r) {
                    // The target gives 400 and the origin 403, so 400 here means that the target
                    // was judged first.
                    r.target = "http://evil.example/";
                    r.origin = {"http://evil"};
                  },
                  BAD},
        CheckCase{"OriginBeforeKey",
                  [](HandshakeRequest& r) {
                    // A missing key alone would give 400, so 403 shows that the origin is judged
                    // before the key.
                    r.origin = {"http://evil"};
                    r.key = {};
                  },
                  HandshakeRefusal{403, "Forbidden"}}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Host, target and origin name three different hosts and the request still passes: the star,
// together with a host rule built from true, also lifts the check on an absolute target that gives
// 400 in the table above.
TEST(CheckHandshakeTest, AnyNameWithStar) {
  HandshakeRequest request = GoodRequest();
  request.host = {"evil.example"};
  request.target = "http://other.example/";
  EXPECT_EQ(CheckHandshake(request, config::AllowedHosts("*"), webserver::HostRule(true)), std::nullopt);
}

// Both lines of the body end in a line feed, and the status number is not part of it.
TEST(RefusalBodyTest, IsTheReasonLineThenTheProgramsLine) {
  EXPECT_EQ(RefusalBody({403, "Forbidden"}), "Forbidden\nCould not open websocket connection\n");
}

}  // namespace
}  // namespace extension::websocket
