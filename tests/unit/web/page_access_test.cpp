/*
 * Checks who may read the device over HTTP: which Host values count as this machine, and how
 * PollingEndpoints answers once PageAccess has judged a request's Host and Origin. Requests are
 * built in memory and handed straight to Answer, so no socket is involved. RecordHandler stands in
 * for the device and counts its calls, which lets a test prove that a refused request never got as
 * far as the card. The last two tests cover what a preflight grants and the "*" setting.
 */
#include "extension/webserver/page_access.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "extension/webserver/webserver.h"
#include "tests/unit/captured_log.h"

namespace extension::webserver {
namespace {

namespace http = boost::beast::http;

struct HostCase {
  std::string value;
  bool local;
};

class LocalHostValueTest : public testing::TestWithParam<HostCase> {};

// A name that DNS can point at this machine must not pass, or a foreign page could reach the agent
// under its own name. IP literals and localhost names do not depend on such a lookup, so they are
// accepted.
TEST_P(LocalHostValueTest, NamesThisMachineWhateverDnsSays) {
  EXPECT_EQ(IsLocalHostValue(GetParam().value), GetParam().local) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalHostValueTest,
    testing::Values(HostCase{"localhost", true}, HostCase{"localhost:5000", true}, HostCase{"LocalHost:5000", true},
                    HostCase{"app.localhost", true}, HostCase{"127.0.0.1:5000", true}, HostCase{"10.1.2.3", true},
                    HostCase{"[::1]:5000", true}, HostCase{"[::1]", true}, HostCase{"evil.example", false},
                    HostCase{"evil.example:5000", false}, HostCase{"localhost.evil.example", false},
                    HostCase{"evillocalhost", false}, HostCase{".localhost", false}, HostCase{"localhost:", false},
                    HostCase{"localhost:50x", false}, HostCase{"127.0.0.1.evil.example", false},
                    HostCase{"[::1", false}, HostCase{"[evil]", false}, HostCase{"", false}, HostCase{"1.2.3", false}));

// A device with one record and one reader.
class RecordHandler final : public api::Handler {
 public:
  // Raised by both GetData and GetReaders, so zero means that the request was answered without
  // touching the device.
  int calls = 0;
  void Destroy() override {}
  api::Result<model::Policy> GetData() override {
    ++calls;
    model::Policy policy;
    policy.number = "42";
    return policy;
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    ++calls;
    return std::vector<model::Reader>{{"r", true}};
  }
  void Init(const model::config::DeviceConfig&) override {}
};

// A missing header comes back as a marker and not as an empty string, so a header sent with an
// empty value cannot pass for an absent one. The name is rebuilt as Beast's own string view, the
// type that find takes.
std::string Header(const Response& response, std::string_view name) {
  const auto it = response.find(boost::beast::string_view(name.data(), name.size()));
  return it == response.end() ? "<absent>" : std::string(it->value());
}

// Must stay the same text as the marker that Header returns, or the cases expecting no header
// would fail.
const std::string ABSENT = "<absent>";
// The origin of a page whose host and port are both on the list; the same host on port 9090 is
// refused.
const std::string PAGE = "http://mis.clinic:8080";

// One request and what its answer must show. The status, allowOrigin and privateNetwork are
// compared with the response, and deviceAsked with whether the handler was called.
struct ListedCase {
  const char* name;
  bool tls;
  http::verb method;
  std::string target;
  // A list of pairs rather than a map, because a case may send the same field twice and the order
  // matters.
  std::vector<std::pair<http::field, std::string>> fields;
  http::status status;
  std::string allowOrigin;
  std::string privateNetwork;
  bool deviceAsked;
};

class ListedPagesTest : public testing::TestWithParam<ListedCase> {};

// Each case builds its own device and endpoints, so the call count starts from zero and nothing
// carries over between cases.
TEST_P(ListedPagesTest, AnswersOnlyListedPagesOnLocalHosts) {
  const ListedCase& c = GetParam();
  // The device, clock and log are declared before the endpoints that are built on them, and so are
  // destroyed after them.
  auto device = std::make_shared<RecordHandler>();
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  // One list entry has a port and the other has none, so both ways of matching an origin are
  // covered. The certificate name agent.clinic is given in every case but helps only those with
  // tls set.
  PollingEndpoints endpoints(
      *device, PageAccess(log, clock, config::AllowedHosts("mis.clinic:8080,other.clinic"), c.tls, {"agent.clinic"}));
  Request request{c.method, c.target, 11};
  // insert adds a further line where set would replace the earlier one; the case with two Host
  // lines would otherwise send only the last.
  for (const auto& [field, value] : c.fields) request.insert(field, value);
  const Response response = endpoints.Answer(request);
  EXPECT_EQ(response.result(), c.status);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), c.allowOrigin);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Private-Network"), c.privateNetwork);
  // Expected on refusals and unknown paths as well: the answer depends on Origin, and a cache that
  // was not told so could hand one page's answer to another.
  EXPECT_EQ(Header(response, "Vary"), "Origin");
  // Catches a check made too late: a refusal with the right status would still be wrong if the
  // card had been read first.
  EXPECT_EQ(device->calls > 0, c.deviceAsked);
  if (c.status == http::status::forbidden) {
    EXPECT_EQ(response.body(), "Forbidden\n");
  }
}

using F = http::field;
const auto GET = http::verb::get;
const auto OPTIONS = http::verb::options;
const auto OK = http::status::ok;
const auto FORBIDDEN = http::status::forbidden;
const auto NO_CONTENT = http::status::no_content;

// Both checks have to pass: a listed origin does not make up for a foreign Host, nor a local Host
// for an unlisted origin, and "null" counts as unlisted. Without an Origin the request is served,
// but no allow header is sent. OPTIONS is a preflight only when it names a request method; then it
// gets 204 without the device being asked, otherwise it is served like GET. An absolute target
// that disagrees with Host gives 400, while a foreign name in both gives 403. An unrouted path
// gets 404 without an allow header, even for a listed origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListedPagesTest,
    testing::Values(
        ListedCase{"ListedOrigin",
                   false,
                   GET,
                   "/data",
                   {{F::host, "localhost:5000"}, {F::origin, PAGE}},
                   OK,
                   PAGE,
                   ABSENT,
                   true},
        ListedCase{"ListedOriginWithoutPort",
                   false,
                   GET,
                   "/readers",
                   {{F::host, "127.0.0.1:5000"}, {F::origin, "https://other.clinic"}},
                   OK,
                   "https://other.clinic",
                   ABSENT,
                   true},
        ListedCase{"UnlistedOrigin",
                   false,
                   GET,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, "http://evil.example"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"ListedHostOnOtherPort",
                   false,
                   GET,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, "http://mis.clinic:9090"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"NullOrigin",
                   false,
                   GET,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, "null"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"NoOriginIsAProgram", false, GET, "/data", {{F::host, "localhost"}}, OK, ABSENT, ABSENT, true},
        ListedCase{"NoHostIsAProgram", false, GET, "/data", {}, OK, ABSENT, ABSENT, true},
        ListedCase{
            "RebindingHost", false, GET, "/data", {{F::host, "evil.example:5000"}}, FORBIDDEN, ABSENT, ABSENT, false},
        ListedCase{"RebindingHostWithListedOrigin",
                   false,
                   GET,
                   "/data",
                   {{F::host, "evil.example"}, {F::origin, PAGE}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"SecondHostLineChecked",
                   false,
                   GET,
                   "/data",
                   {{F::host, "localhost"}, {F::host, "evil.example"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"CertificateNameOverHttps",
                   true,
                   GET,
                   "/data",
                   {{F::host, "agent.clinic:5000"}, {F::origin, PAGE}},
                   OK,
                   PAGE,
                   ABSENT,
                   true},
        ListedCase{"CertificateNameOverHttp",
                   false,
                   GET,
                   "/data",
                   {{F::host, "agent.clinic:5000"}, {F::origin, PAGE}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"ForeignHostOverHttps",
                   true,
                   GET,
                   "/data",
                   {{F::host, "evil.example"}, {F::origin, PAGE}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"AbsoluteFormForeignTarget",
                   false,
                   GET,
                   "http://evil.example/data",
                   {{F::host, "evil.example"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"AbsoluteFormTargetOtherThanHost",
                   false,
                   GET,
                   "http://evil.example/data",
                   {{F::host, "localhost"}},
                   http::status::bad_request,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"AbsoluteFormLocalTarget",
                   false,
                   GET,
                   "http://localhost:5000/data",
                   {{F::host, "localhost:5000"}, {F::origin, PAGE}},
                   OK,
                   PAGE,
                   ABSENT,
                   true},
        ListedCase{"UnlistedOriginOverHttps",
                   true,
                   GET,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, "https://evil.example"}},
                   FORBIDDEN,
                   ABSENT,
                   ABSENT,
                   false},
        ListedCase{"Preflight",
                   false,
                   OPTIONS,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, PAGE}, {F::access_control_request_method, "GET"}},
                   NO_CONTENT,
                   PAGE,
                   "true",
                   false},
        ListedCase{
            "RefusedPreflight",
            false,
            OPTIONS,
            "/data",
            {{F::host, "localhost"}, {F::origin, "http://evil.example"}, {F::access_control_request_method, "GET"}},
            FORBIDDEN,
            ABSENT,
            ABSENT,
            false},
        ListedCase{"OptionsWithoutRequestMethodIsServed",
                   false,
                   OPTIONS,
                   "/data",
                   {{F::host, "localhost"}, {F::origin, PAGE}},
                   OK,
                   PAGE,
                   ABSENT,
                   true},
        ListedCase{"UnroutedPathForListedOrigin",
                   false,
                   GET,
                   "/other",
                   {{F::host, "localhost"}, {F::origin, PAGE}},
                   http::status::not_found,
                   ABSENT,
                   ABSENT,
                   false}),
    [](const auto& info) { return info.param.name; });

// The granted method and headers are those the browser asked for, not a fixed list: asking for
// POST with content-type gets exactly these back. The request carries no Host line, which is
// accepted here as it is in the table above.
TEST(PreflightTest, AllowsTheMethodAndHeadersAsked) {
  RecordHandler device;
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  PollingEndpoints endpoints(device, PageAccess(log, clock, config::AllowedHosts("mis.clinic:8080"), false));
  Request request{http::verb::options, "/readers", 11};
  request.set(F::origin, PAGE);
  request.set(F::access_control_request_method, "POST");
  request.set(F::access_control_request_headers, "content-type");
  const Response response = endpoints.Answer(request);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(Header(response, "Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(response.body(), "");
}

// Host and Origin are both foreign here, and would each be refused under a real list. The answer
// is then the same for every page, so it carries the literal "*" and needs no Vary header.
TEST(AnyPageTest, StarKeepsTheWildcardForEveryOriginAndHost) {
  auto device = std::make_shared<RecordHandler>();
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  PollingEndpoints endpoints(*device, PageAccess(log, clock, config::AllowedHosts("*"), false));
  Request request{http::verb::get, "/data", 11};
  request.set(F::host, "evil.example");
  request.set(F::origin, "http://evil.example");
  const Response response = endpoints.Answer(request);
  EXPECT_EQ(response.result(), OK);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(Header(response, "Vary"), ABSENT);
}

}  // namespace
}  // namespace extension::webserver
