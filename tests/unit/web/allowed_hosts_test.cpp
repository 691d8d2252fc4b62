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
  EXPECT_EQ(config::SplitAllowedHosts(GetParam().text), GetParam().hosts);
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
  EXPECT_EQ(AdmitsOrigin(config::AllowedHosts(GetParam().allowed), GetParam().origins), GetParam().admitted);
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
  std::string allowed;
  std::vector<std::string> warnings;
};

// The warning for an entry, `quoted` as the warning quotes it (without the quotes).
std::string Never(const std::string& quoted, const std::string& why) {
  return "allowed_hosts entry \"" + quoted + "\" can never match a page: " + why;
}

std::string Label(std::size_t length) { return std::string(length, 'a'); }

// A name of `length` bytes made of labels of 63.
std::string Name(std::size_t length) {
  std::string name;
  while (name.size() < length) name += name.size() % 64 == 63 ? '.' : 'b';
  return name;
}

std::string Cyrillic(std::size_t letters) {
  std::string label;
  for (std::size_t i = 0; i < letters; ++i) label += "д";
  return label;
}

class AllowedHostsWarningTest : public testing::TestWithParam<WarningCase> {};

TEST_P(AllowedHostsWarningTest, NamesEachEntryThatCanNeverMatch) {
  EXPECT_EQ(config::AllowedHosts(GetParam().allowed).Warnings(), GetParam().warnings);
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
                     "without :port"}},
        // What a host name may hold: letters of any script, digits, hyphens, dots, underscores.
        WarningCase{"мис.пример, mis_clinic.example, 10.0.0.7:8080, mis.clinic.example.", {}},
        WarningCase{"a\u2028b.example", {Never("a\\u2028b.example", "a host name cannot hold U+2028")}},
        WarningCase{"a%E2%80%A8b.example", {Never("a%E2%80%A8b.example", "a host name cannot hold U+2028")}},
        WarningCase{"mis.example\u00A0", {Never("mis.example\\u00a0", "a host name cannot hold U+00A0")}},
        WarningCase{"mis\u200B.example", {Never("mis\\u200b.example", "a host name cannot hold U+200B")}},
        WarningCase{"mis\u0085.example", {Never("mis\\u0085.example", "a host name cannot hold U+0085")}},
        WarningCase{"\uFEFFmis.example", {Never("\\ufeffmis.example", "a host name cannot hold U+FEFF")}},
        // What the configuration reader makes of bytes that are not UTF-8.
        WarningCase{"mis\uFFFD.example", {Never("mis\uFFFD.example", "a host name cannot hold U+FFFD")}},
        WarningCase{"mis%FF.example", {Never("mis%FF.example", "it holds bytes that are not UTF-8")}},
        WarningCase{"*.clinic.example, mis<1>.example, a!b.example, http://a\\b.example",
                    {Never("*.clinic.example", "a host name cannot hold \"*\""),
                     Never("mis<1>.example", "a host name cannot hold \"<\""),
                     Never("a!b.example", "a host name cannot hold \"!\""),
                     Never("http://a\\\\b.example", "it is not a host name, with or without :port")}},
        WarningCase{"a\x01"
                    "b.example, a\tb.example",
                    {Never("a\\x01b.example", "it is not a host name, with or without :port"),
                     Never("a\\tb.example", "it is not a host name, with or without :port")}},
        // The DNS's lengths: 63 bytes a label, 253 a name (a final dot aside).
        WarningCase{Label(63) + ".example, " + Name(253) + ", " + Name(253) + ".", {}},
        WarningCase{
            Label(64) + ".example",
            {Never(Label(64) + ".example", "a label of 64 bytes is longer than the 63 a host name's label may have")}},
        WarningCase{"mis." + Label(64),
                    {Never("mis." + Label(64),
                           "a label of 64 bytes is longer than the 63 a host "
                           "name's label may have")}},
        WarningCase{Name(254) + ":8443",
                    {Never(Name(254) + ":8443", "at 254 bytes it is longer than the 253 a host name may have")}},
        // Only names in ASCII are measured: the DNS sees an international name in its shorter ASCII form.
        WarningCase{Cyrillic(40) + ".пример", {}}));

}  // namespace
}  // namespace extension::webserver
