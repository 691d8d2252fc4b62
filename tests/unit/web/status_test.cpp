/*
 * Checks the agent's status report from the collected values to the HTTP answer. A fake device
 * supplies fixed sides; StatusEndpoint joins them with the agent's facts and the time since its
 * construction, EncodeJson turns the result into text, and the answer is fetched both through
 * PollingEndpoints and from the endpoint itself. The device counts requests for records and
 * readers, which shows that asking for status triggers neither. The page rules are then tried with
 * different Host and Origin fields.
 */
#include "extension/webserver/status.h"

#include <gtest/gtest.h>

#include "extension/webserver/json.h"
#include "extension/webserver/webserver.h"
#include "tests/unit/captured_log.h"
#include "tests/unit/fake_clock.h"

namespace extension::webserver {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A device with one side of each kind, which counts what is asked of it.
class TwoSidedHandler final : public api::Handler {
 public:
  // The quotes in the reader's name are there for the encoder, which has to write them as \" to
  // keep the JSON valid.
  std::vector<model::DeviceStatus> sides = {
      model::CardReaderStatus{.state = "ready", .readers = {"R1"}, .error = "", .reader = "R1 \"a\""},
      model::ScannerStatus{.port = "/dev/ttyACM0", .state = "absent", .error = "open: gone"}};
  // Raised by GetData and GetReaders but not by GetStatus, so it stays 0 as long as a status
  // request keeps to GetStatus.
  int deviceCalls = 0;

  void Destroy() override {}
  api::Result<model::Policy> GetData() override {
    ++deviceCalls;
    return model::Policy{};
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    ++deviceCalls;
    return std::vector<model::Reader>{};
  }
  std::vector<model::DeviceStatus> GetStatus() override { return sides; }
  void Init(const model::config::DeviceConfig&) override {}
};

// The push flag comes out as the mode text: false is reported as "polling".
const AgentFacts FACTS{.application = "App", .version = "1.0.2", .program = "mix_console", .push = false, .tls = true};

TEST(StatusJsonTest, EveryMemberInOrderAndEachSideByKind) {
  const model::AgentStatus status{.application = "App",
                                  .version = "1.0.2",
                                  .program = "mix_console",
                                  .mode = "push",
                                  .tls = false,
                                  .uptimeSeconds = 61,
                                  .devices = TwoSidedHandler().sides};
  // Compared as whole text, so the order of members counts too: a reordering fails here even
  // though the JSON would mean the same.
  EXPECT_EQ(
      EncodeJson(status),
      R"({"application":"App","version":"1.0.2","program":"mix_console","mode":"push","tls":false,)"
      R"("uptime_s":61,"devices":[{"kind":"card_reader","state":"ready","readers":["R1"],"error":"","reader":"R1 \"a\""},)"
      R"({"kind":"scanner","port":"/dev/ttyACM0","state":"absent","error":"open: gone"}]})");
  // Empty values are still written out, and no devices gives [] rather than a missing member.
  EXPECT_EQ(EncodeJson(model::AgentStatus{}),
            R"({"application":"","version":"","program":"","mode":"","tls":false,"uptime_s":0,"devices":[]})");
}

TEST(StatusEndpointTest, CountsUptimeFromItsStartAndAsksNoRecord) {
  auto device = std::make_shared<TwoSidedHandler>();
  auto clock = std::make_shared<testing_clock::FakeClock>();
  testing_log::CapturedLog log;
  // Uptime counts from this construction, so the endpoint has to exist before the clock is moved.
  const StatusEndpoint status(*device, FACTS, PageAccess(log, *clock), *clock);
  // Whole seconds are reported and the rest is cut off, not rounded: 90.9 s must give 90.
  clock->Advance(90s + 900ms);
  const model::AgentStatus collected = status.Collect();
  EXPECT_EQ(collected.uptimeSeconds, 90);
  EXPECT_EQ(collected.mode, "polling");
  EXPECT_TRUE(collected.tls);
  EXPECT_EQ(collected.devices, device->sides);
  EXPECT_EQ(device->deviceCalls, 0);
}

TEST(StatusEndpointTest, PollingEndpointsServeItAsJsonWhenGivenOne) {
  auto device = std::make_shared<TwoSidedHandler>();
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  auto status = std::make_shared<const StatusEndpoint>(*device, FACTS, PageAccess(log, clock), clock);
  // The query must not keep the path from being recognised as /status. The 11 is Beast's way of
  // writing HTTP/1.1.
  const Request get{http::verb::get, "/status?x=1", 11};

  const Response response = PollingEndpoints(*device, PageAccess(log, clock), status).Answer(get);
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response[http::field::content_type], "application/json; charset=utf8");
  EXPECT_EQ(response[http::field::access_control_allow_origin], "*");
  EXPECT_EQ(response[http::field::cache_control], "no-store");
  EXPECT_EQ(response.body(), EncodeJson(status->Collect()));

  // The status argument is optional: without it the very same request finds no such page.
  EXPECT_EQ(PollingEndpoints(*device, PageAccess(log, clock)).Answer(get).result(), http::status::not_found);
  EXPECT_EQ(device->deviceCalls, 0);
}

struct AccessCase {
  const char* name;
  std::vector<std::pair<http::field, std::string>> fields;
  http::status status;
  std::string allowOrigin;
};

class StatusAccessTest : public testing::TestWithParam<AccessCase> {};

// The same page rules as the polling endpoints, in either mode: the endpoint's own Answer applies them.
TEST_P(StatusAccessTest, ListedPagesAndProgramsOnly) {
  const AccessCase& c = GetParam();
  auto device = std::make_shared<TwoSidedHandler>();
  api::SteadyClock clock;
  testing_log::CapturedLog log;
  // Only this test names an allowed host; the PageAccess objects above are built without a list,
  // which is why the answer there carries "*".
  const StatusEndpoint status(*device, FACTS, PageAccess(log, clock, config::AllowedHosts("mis.clinic"), false), clock);
  Request request{http::verb::get, "/status", 11};
  for (const auto& [field, value] : c.fields) request.insert(field, value);
  const Response response = status.Answer(request);
  EXPECT_EQ(response.result(), c.status);
  const auto allowed = response.find(http::field::access_control_allow_origin);
  // A missing header is read as an empty string, so a row with an empty allowOrigin expects no
  // page to be let in by name.
  EXPECT_EQ(allowed == response.end() ? "" : std::string(allowed->value()), c.allowOrigin);
}

using F = http::field;
// A listed page gets its own origin back, not "*". The last two rows both lack an Origin and
// differ only in Host: localhost:5000 is served, evil.example:5000 is refused, so the Host is
// judged even when no page is named. OtherPage shows the reverse, a good Host that does not make
// up for an unlisted Origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusAccessTest,
    testing::Values(AccessCase{"ListedPage",
                               {{F::host, "localhost:5000"}, {F::origin, "https://mis.clinic"}},
                               http::status::ok,
                               "https://mis.clinic"},
                    AccessCase{"OtherPage",
                               {{F::host, "localhost:5000"}, {F::origin, "https://evil.example"}},
                               http::status::forbidden,
                               ""},
                    AccessCase{"ProgramWithoutOrigin", {{F::host, "localhost:5000"}}, http::status::ok, ""},
                    AccessCase{"ReboundHost", {{F::host, "evil.example:5000"}}, http::status::forbidden, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace extension::webserver
