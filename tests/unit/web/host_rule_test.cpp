/*
 * Runs tables of requests through HostRule, which decides from the request target, the Host lines
 * and the certificate's names whether a request was meant for this machine. A rule is built from
 * an allow-anything flag, whether the connection uses TLS, and the certificate names; Check then
 * returns a verdict together with the host it objects to. A second table exercises
 * CertificateNameMatches alone, so a failure there points at name matching rather than at how the
 * target or the Host lines are read.
 */
#include "extension/webserver/host_rule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace extension::webserver {
namespace {

// One exact name and one wildcard, so both kinds of match are covered. They count only under TLS:
// agent.clinic.example is let in when tls is true and refused when it is false.
const std::vector<std::string> CERTIFICATE = {"agent.clinic.example", "*.desks.clinic.example"};

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores. One entry in hosts stands for one Host line; an empty vector is
// a request without any.
struct RuleCase {
  const char* name;
  bool tls;
  std::string target;
  std::vector<std::string> hosts;
  HostCheck expected;
};

// A default-constructed HostCheck has to mean "let in", with no host named; changing the default
// verdict would alter what these cases expect.
const HostCheck ALLOWED{};
const HostCheck BAD_REQUEST{HostVerdict::BAD_REQUEST, {}};
// The refused host is expected exactly as it was sent, port included, as in "evil.example:5000".
HostCheck Refused(std::string host) { return {HostVerdict::REFUSED, std::move(host)}; }

class HostRuleTest : public testing::TestWithParam<RuleCase> {};

TEST_P(HostRuleTest, LetsInOnlyTheAgentsOwnNames) {
  const RuleCase& c = GetParam();
  EXPECT_EQ(HostRule(false, c.tls, CERTIFICATE).Check(c.target, c.hosts), c.expected);
  // With allowed_hosts "*" nothing is looked at.
  EXPECT_EQ(HostRule(true, c.tls, CERTIFICATE).Check(c.target, c.hosts), ALLOWED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostRuleTest,
    testing::Values(
        RuleCase{"Localhost", false, "/data", {"localhost:5000"}, ALLOWED},
        RuleCase{"LocalhostOverHttps", true, "/data", {"localhost:5000"}, ALLOWED},
        RuleCase{"IpLiteral", true, "/readers", {"[::1]:5000"}, ALLOWED},
        RuleCase{"NoHost", false, "/data", {}, ALLOWED},
        RuleCase{"ForeignName", false, "/data", {"evil.example:5000"}, Refused("evil.example:5000")},
        RuleCase{"ForeignNameOverHttps", true, "/data", {"evil.example:5000"}, Refused("evil.example:5000")},
        RuleCase{"CertificateName", true, "/data", {"agent.clinic.example:5000"}, ALLOWED},
        RuleCase{"CertificateNameInCapitals", true, "/data", {"Agent.Clinic.Example"}, ALLOWED},
        RuleCase{"CertificateNameOverHttp", false, "/data", {"agent.clinic.example"}, Refused("agent.clinic.example")},
        RuleCase{"WildcardName", true, "/status", {"desk7.desks.clinic.example:5000"}, ALLOWED},
        RuleCase{"WildcardCoversOneLabelOnly",
                 true,
                 "/data",
                 {"a.b.desks.clinic.example"},
                 Refused("a.b.desks.clinic.example")},
        RuleCase{"WildcardIsNoNameItself", true, "/data", {"desks.clinic.example"}, Refused("desks.clinic.example")},
        RuleCase{"SuffixOfACertificateName",
                 true,
                 "/data",
                 {"evilagent.clinic.example"},
                 Refused("evilagent.clinic.example")},
        RuleCase{"SecondHostLine", true, "/data", {"localhost", "evil.example"}, Refused("evil.example")},
        RuleCase{"BadPort", false, "/data", {"localhost:50x"}, Refused("localhost:50x")},
        RuleCase{"AsteriskForm", false, "*", {"evil.example"}, Refused("evil.example")},
        RuleCase{"AbsoluteFormLocal", false, "http://localhost:5000/data", {"localhost:5000"}, ALLOWED},
        RuleCase{"AbsoluteFormWithoutHost", false, "http://127.0.0.1:5000/data?x=1", {}, ALLOWED},
        RuleCase{"AbsoluteFormDefaultPort", false, "http://localhost/data", {"localhost:80"}, ALLOWED},
        RuleCase{"AbsoluteFormCertificateName",
                 true,
                 "https://agent.clinic.example:5000/data",
                 {"agent.clinic.example:5000"},
                 ALLOWED},
        RuleCase{"AbsoluteFormForeign", false, "http://evil.example/data", {"evil.example"}, Refused("evil.example")},
        RuleCase{"AbsoluteFormForeignBehindLocalHost", false, "http://evil.example/data", {"localhost"}, BAD_REQUEST},
        RuleCase{"AbsoluteFormLocalBehindForeignHost", false, "http://localhost/data", {"evil.example"}, BAD_REQUEST},
        RuleCase{"AbsoluteFormOtherPort", false, "http://localhost:5000/data", {"localhost:5001"}, BAD_REQUEST},
        RuleCase{"AbsoluteFormUserInformation", false, "http://localhost@evil.example/data", {}, BAD_REQUEST},
        RuleCase{"AbsoluteFormOtherScheme", false, "ftp://localhost/data", {"localhost"}, BAD_REQUEST},
        RuleCase{"AbsoluteFormNoAuthority", false, "http:///data", {"localhost"}, BAD_REQUEST},
        RuleCase{"AuthorityForm", false, "localhost:5000", {"localhost:5000"}, BAD_REQUEST},
        RuleCase{"NoSlash", false, "data", {"localhost"}, BAD_REQUEST}),
    [](const auto& info) { return info.param.name; });

struct NameCase {
  std::string certificateName;
  std::string host;
  bool matches;
};

class CertificateNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(CertificateNameTest, MatchesAsBrowsersDo) {
  EXPECT_EQ(CertificateNameMatches(GetParam().certificateName, GetParam().host), GetParam().matches)
      << GetParam().certificateName << " " << GetParam().host;
}

// The asterisk stands for exactly one label that is not empty: "*.clinic" takes "desk.clinic" but
// not "clinic", ".clinic" or "a.b.clinic". Letter case is ignored, and an empty certificate name
// matches nothing, not even an empty host.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateNameTest,
                         testing::Values(NameCase{"agent.clinic", "agent.clinic", true},
                                         NameCase{"Agent.Clinic", "agent.CLINIC", true},
                                         NameCase{"agent.clinic", "agent.clinic.evil", false},
                                         NameCase{"*.clinic", "desk.clinic", true},
                                         NameCase{"*.clinic", "clinic", false}, NameCase{"*.clinic", ".clinic", false},
                                         NameCase{"*.clinic", "a.b.clinic", false}, NameCase{"", "", false},
                                         NameCase{"agent.clinic", "", false}));

}  // namespace
}  // namespace extension::webserver
