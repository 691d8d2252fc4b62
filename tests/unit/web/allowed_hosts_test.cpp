#include "extension/webserver/allowed_hosts.h"

#include <gtest/gtest.h>

#include <optional>

namespace extension::webserver {
namespace {

struct SplitCase {
  const char* text;
  std::vector<std::string> hosts;
};

class SplitAllowedHostsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitAllowedHostsTest, SplitsAtEveryCommaAndTrimsEachEntry) {
  EXPECT_EQ(SplitAllowedHosts(GetParam().text), GetParam().hosts);
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitAllowedHostsTest,
                         testing::Values(SplitCase{"*", {"*"}}, SplitCase{"a.example", {"a.example"}},
                                         SplitCase{"a,b:8080", {"a", "b:8080"}}, SplitCase{"a, b", {"a", "b"}},
                                         SplitCase{" a\t,\tb ", {"a", "b"}},
                                         SplitCase{"A.Example", {"A.Example"}},  // lower-cased for matching only
                                         SplitCase{"a,,b", {"a", "", "b"}}, SplitCase{"a,", {"a", ""}},
                                         SplitCase{",", {"", ""}}, SplitCase{"", {""}}));

struct OriginCase {
  const char* origin;
  std::optional<std::string> host;  // nothing: the origin does not parse
};

class OriginHostTest : public testing::TestWithParam<OriginCase> {};

TEST_P(OriginHostTest, GivesTheHostPartOrNothing) { EXPECT_EQ(OriginHost(GetParam().origin), GetParam().host); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OriginHostTest,
    testing::Values(OriginCase{"http://clinic.example", "clinic.example"},
                    OriginCase{"https://clinic.example:8443", "clinic.example:8443"},
                    OriginCase{"http://Clinic.Example", "Clinic.Example"},  // letter case kept
                    OriginCase{"HTTP://clinic.example", "clinic.example"},
                    OriginCase{"http://user:secret@clinic.example:81", "clinic.example:81"},
                    OriginCase{"http://[::1]:5000", "[::1]:5000"},
                    OriginCase{"http://[fe80::1%25eth0]", "[fe80::1%eth0]"},
                    OriginCase{"http://127.0.0.1:8000/path?q=1#frag", "127.0.0.1:8000"},
                    OriginCase{"http://host:", "host:"},  // an empty port is still a port
                    OriginCase{"http://%D0%BA%D0%BB.example", "\xD0\xBA\xD0\xBB.example"}, OriginCase{"null", ""},
                    OriginCase{"", ""}, OriginCase{"file://", ""}, OriginCase{"mailto:someone", ""},
                    OriginCase{"//clinic.example", "clinic.example"}, OriginCase{"http://host:port", std::nullopt},
                    OriginCase{"http://host:80x", std::nullopt}, OriginCase{"http://[::1", std::nullopt},
                    OriginCase{"http://[::1]x", std::nullopt}, OriginCase{"http://exa mple", std::nullopt},
                    OriginCase{"http://exa{mple", std::nullopt},
                    OriginCase{"http://%41.example", std::nullopt},  // ASCII may not be escaped in a host
                    OriginCase{"http://host/%zz", std::nullopt}, OriginCase{"http://host/%4", std::nullopt},
                    OriginCase{"http://host#%zz", std::nullopt}, OriginCase{"http://us er@host", std::nullopt},
                    OriginCase{"://host", std::nullopt}, OriginCase{"1http:x", std::nullopt},
                    OriginCase{"http://host\x01", std::nullopt}, OriginCase{"http://host\x7f", std::nullopt}));

struct CheckCase {
  const char* name;
  const char* allowed;
  std::vector<std::string> origins;
  bool admitted;
};

class AllowedHostsTest : public testing::TestWithParam<CheckCase> {};

TEST_P(AllowedHostsTest, AdmitsOrRefuses) {
  EXPECT_EQ(AllowedHosts(GetParam().allowed).Admits(GetParam().origins), GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedHostsTest,
    testing::Values(
        CheckCase{"StarAdmitsAnyOrigin", "*", {"http://anything.example"}, true},
        CheckCase{"StarAdmitsUnparsableOrigin", "*", {"http://[::1"}, true},
        CheckCase{"StarAdmitsNoOrigin", "*", {}, true},
        CheckCase{"TrimmedStarAdmitsAnyOrigin", " * ", {"http://anything.example"}, true},
        CheckCase{"StarIsSpecialOnlyAlone", "*,clinic.example", {"http://other.example"}, false},
        CheckCase{"StarBesideHostStillAdmitsThatHost", "*,clinic.example", {"http://clinic.example"}, true},
        CheckCase{"NoOriginAdmitsWhateverIsListed", "clinic.example", {}, true},
        CheckCase{"ListedHostAdmitted", "clinic.example", {"https://clinic.example"}, true},
        CheckCase{"SecondEntryAdmits", "a.example,clinic.example", {"https://clinic.example"}, true},
        CheckCase{"UnlistedHostRefused", "clinic.example", {"https://evil.example"}, false},
        CheckCase{"SuffixIsAnotherHost", "clinic.example", {"https://clinic.example.evil"}, false},
        CheckCase{"HostWithPortAdmitted", "localhost:8000", {"http://localhost:8000"}, true},
        CheckCase{"SameHostOtherPortRefused", "localhost:8000", {"http://localhost:8001"}, false},
        CheckCase{"BareHostDoesNotAdmitAPort", "localhost", {"http://localhost:8000"}, false},
        CheckCase{"DefaultPortWrittenAdmitsTheBareOrigin", "clinic.example:443", {"https://clinic.example"}, true},
        CheckCase{"DefaultPortOfAnotherScheme", "clinic.example:443", {"http://clinic.example"}, false},
        CheckCase{"OriginWithItsDefaultPort", "clinic.example", {"https://clinic.example:443"}, true},
        CheckCase{"LetterCaseIgnoredInTheEntry", "MIS.Clinic.Example", {"https://mis.clinic.example"}, true},
        CheckCase{"LetterCaseIgnoredInTheOrigin", "clinic.example", {"http://Clinic.example"}, true},
        CheckCase{"SpaceAfterCommaIsTrimmed", "a.example, clinic.example", {"http://clinic.example"}, true},
        CheckCase{"SchemeNamedAdmitsThatScheme", "https://clinic.example", {"https://clinic.example"}, true},
        CheckCase{"SchemeNamedRefusesTheOther", "https://clinic.example", {"http://clinic.example"}, false},
        CheckCase{"SchemeNamedWithPort", "HTTP://clinic.example:8080", {"http://clinic.example:8080"}, true},
        CheckCase{"NoSchemeAdmitsAnyScheme", "clinic.example", {"ftp://clinic.example"}, true},
        CheckCase{"EntryWithAPathNeverMatches", "https://clinic.example/", {"https://clinic.example"}, false},
        CheckCase{"UserInfoIsNotCompared", "clinic.example", {"http://nurse@clinic.example"}, true},
        CheckCase{"NullOriginRefused", "clinic.example", {"null"}, false},
        CheckCase{"NullOriginRefusedByAnEmptyEntry", "clinic.example,", {"null"}, false},
        CheckCase{"UnparsableOriginRefused", "clinic.example", {"http://clinic.example:x"}, false},
        CheckCase{"OnlyFirstOriginCounts", "clinic.example", {"http://evil.example", "http://clinic.example"}, false},
        CheckCase{"FirstOriginAdmitsDespiteSecond", "clinic.example", {"http://clinic.example", "http://evil"}, true},
        CheckCase{"IPv6LiteralWithPort", "[::1]:5000", {"http://[::1]:5000"}, true},
        CheckCase{"IPv6LiteralOtherPort", "[::1]:5000", {"http://[::1]:5001"}, false}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

struct WarningCase {
  const char* allowed;
  std::vector<std::string> warnings;
};

class AllowedHostsWarningTest : public testing::TestWithParam<WarningCase> {};

TEST_P(AllowedHostsWarningTest, NamesEachEntryThatCanNeverMatch) {
  EXPECT_EQ(AllowedHosts(GetParam().allowed).Warnings(), GetParam().warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedHostsWarningTest,
    testing::Values(
        WarningCase{"*", {}}, WarningCase{"mis.clinic.example, MIS.Example:8443, https://a.example, [::1]:5000", {}},
        WarningCase{"a.example,,b.example", {"allowed_hosts entry \"\" can never match a page: it is empty"}},
        WarningCase{"a.example,", {"allowed_hosts entry \"\" can never match a page: it is empty"}},
        WarningCase{"https://a.example/page",
                    {"allowed_hosts entry \"https://a.example/page\" can never match a page: a page's origin has no "
                     "path"}},
        WarningCase{"ftp://a.example",
                    {"allowed_hosts entry \"ftp://a.example\" can never match a page: only http:// or https:// may "
                     "come before the host"}},
        WarningCase{
            "*,a.example",
            {"allowed_hosts entry \"*\" can never match a page: \"*\" admits every page only as the one entry"}},
        WarningCase{"a example, a.example:, a.example:https, nurse@a.example",
                    {"allowed_hosts entry \"a example\" can never match a page: it is not a host name, with or "
                     "without :port",
                     "allowed_hosts entry \"a.example:\" can never match a page: it is not a host name, with or "
                     "without :port",
                     "allowed_hosts entry \"a.example:https\" can never match a page: it is not a host name, with or "
                     "without :port",
                     "allowed_hosts entry \"nurse@a.example\" can never match a page: it is not a host name, with or "
                     "without :port"}}));

}  // namespace
}  // namespace extension::webserver
