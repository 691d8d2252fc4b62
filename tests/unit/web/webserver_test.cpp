/*
 * Checks, without opening a socket, how the polling endpoints turn a device's answer into an HTTP
 * response. A test scripts the device, passes a hand-built request straight to Answer, then
 * compares the response or the device's call counts. Most cases are rows of one table run by a
 * single parameterised test, which compares status, three headers and body exactly. Call counts
 * and the replacing of default headers have tests of their own.
 */
#include "extension/webserver/webserver.h"

#include <gtest/gtest.h>

#include "tests/unit/captured_log.h"

namespace extension::webserver {
namespace {

namespace http = boost::beast::http;

// A device that answers whatever the test sets, and counts the calls.
class ScriptedHandler final : public api::Handler {
 public:
  // Left as it is, this empty record makes /data answer 404, so a row that expects data must set
  // it.
  api::Result<model::Policy> data = model::Policy{};
  api::Result<std::vector<model::Reader>> readers = std::vector<model::Reader>{};
  int dataCalls = 0;
  int readerCalls = 0;

  void Destroy() override {}
  api::Result<model::Policy> GetData() override {
    // Counted before the result is returned, so a scripted failure counts as a call too.
    ++dataCalls;
    return data;
  }
  api::Result<std::vector<model::Reader>> GetReaders() override {
    ++readerCalls;
    return readers;
  }
  void Init(const model::config::DeviceConfig&) override {}
};

// Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
Request MakeRequest(http::verb method, std::string target) { return Request{method, target, 11}; }

// Gives "<absent>" for a missing header, so that a row can demand absence with the same equality
// check as a value, and a header sent empty still differs from one not sent.
std::string Header(const Response& response, std::string_view name) {
  const auto it = response.find(boost::beast::string_view(name.data(), name.size()));
  return it == response.end() ? "<absent>" : std::string(it->value());
}

// The least that the rows below show to count as data: with the number alone, /data answers 200
// and the other fields go out empty or zero.
model::Policy NumberOnly() {
  model::Policy policy;
  policy.number = "42";
  return policy;
}

// The endpoints work on the device by reference, so what a test sets after SetUp is still seen.
// They are declared after the device, clock and log, and so are destroyed first. GoogleTest builds
// a new fixture for each test, which starts the counts at zero.
class PollingTest : public testing::Test {
 protected:
  void SetUp() override {
    device_ = std::make_shared<ScriptedHandler>();
    endpoints_ = std::make_unique<PollingEndpoints>(*device_, PageAccess(log_, clock_));
  }
  api::SteadyClock clock_;
  testing_log::CapturedLog log_;
  std::shared_ptr<ScriptedHandler> device_;
  std::unique_ptr<PollingEndpoints> endpoints_;
};

// Rows fill this by position, so a field added or moved here shifts the values of every row.
struct AnswerCase {
  const char* name;
  std::string target;
  std::function<void(ScriptedHandler&)> arrange;
  http::status status;
  std::string contentType;
  std::string allowOrigin;
  std::string nosniff;
  std::string body;
};

class PollingAnswerTest : public PollingTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(PollingAnswerTest, AnswersExactly) {
  const AnswerCase& c = GetParam();
  c.arrange(*device_);
  const Response response = endpoints_->Answer(MakeRequest(http::verb::get, c.target));
  EXPECT_EQ(response.result(), c.status);
  EXPECT_EQ(Header(response, "Content-Type"), c.contentType);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), c.allowOrigin);
  EXPECT_EQ(Header(response, "X-Content-Type-Options"), c.nosniff);
  EXPECT_EQ(response.body(), c.body);
}

// The charset is spelled "utf8" here but "utf-8" in the plain text type; both are compared
// exactly, so they must not be made alike.
const std::string JSON = "application/json; charset=utf8";
const std::string TEXT = "text/plain; charset=utf-8";
const std::string ABSENT = "<absent>";

// Two kinds of 404 are told apart: a routed path with nothing to give has the body "\n" and allows
// any origin, while an unrouted path says "404 page not found" and has no origin header. A device
// failure gives 500 with its text and a newline. Each row's name becomes part of a test name, so
// it must be unique and keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PollingAnswerTest,
    testing::Values(
        AnswerCase{"readers_listed", "/readers",
                   [](auto& d) {
                     d.readers = std::vector<model::Reader>{{"R1", false}, {"scanner", true}};
                   },
                   http::status::ok, JSON, "*", ABSENT,
                   R"([{"name":"R1","card":false},{"name":"scanner","card":true}])"},
        AnswerCase{"readers_empty", "/readers", [](auto&) {}, http::status::not_found, TEXT, "*", "nosniff", "\n"},
        AnswerCase{"readers_error", "/readers", [](auto& d) { d.readers = api::Fail("SCardListReaders failed"); },
                   http::status::internal_server_error, TEXT, "*", "nosniff", "SCardListReaders failed\n"},
        AnswerCase{"data_number_only", "/data", [](auto& d) { d.data = NumberOnly(); }, http::status::ok, JSON, "*",
                   ABSENT,
                   R"({"device":"","card":"","name":"","surname":"","patronymic":"","birthDate":"","gender":0,)"
                   R"("policyType":"","policyNumber":"42","policyIssueDate":"","insuranceAccountNumber":""})"},
        AnswerCase{"data_empty", "/data", [](auto&) {}, http::status::not_found, TEXT, "*", "nosniff", "\n"},
        AnswerCase{"data_enp_only_is_empty", "/data",
                   [](auto& d) {
                     model::Policy p;
                     // A type without a number still counts as no record, so the answer is the
                     // same 404 as for a default policy.
                     p.type = "ENP";
                     d.data = p;
                   },
                   http::status::not_found, TEXT, "*", "nosniff", "\n"},
        AnswerCase{"data_error", "/data", [](auto& d) { d.data = api::Fail("Card read data error"); },
                   http::status::internal_server_error, TEXT, "*", "nosniff", "Card read data error\n"},
        AnswerCase{"data_with_query", "/data?x=1&y", [](auto& d) { d.data = NumberOnly(); }, http::status::ok, JSON,
                   "*", ABSENT,
                   R"({"device":"","card":"","name":"","surname":"","patronymic":"","birthDate":"","gender":0,)"
                   R"("policyType":"","policyNumber":"42","policyIssueDate":"","insuranceAccountNumber":""})"},
        AnswerCase{"absolute_form_target", "http://localhost:5000/data?x", [](auto& d) { d.data = NumberOnly(); },
                   http::status::ok, JSON, "*", ABSENT,
                   R"({"device":"","card":"","name":"","surname":"","patronymic":"","birthDate":"","gender":0,)"
                   R"("policyType":"","policyNumber":"42","policyIssueDate":"","insuranceAccountNumber":""})"},
        AnswerCase{"absolute_form_without_path", "http://localhost:5000", [](auto&) {}, http::status::not_found, TEXT,
                   ABSENT, "nosniff", "404 page not found\n"},
        AnswerCase{"trailing_slash_not_routed", "/data/", [](auto& d) { d.data = NumberOnly(); },
                   http::status::not_found, TEXT, ABSENT, "nosniff", "404 page not found\n"},
        AnswerCase{"root_not_routed", "/", [](auto&) {}, http::status::not_found, TEXT, ABSENT, "nosniff",
                   "404 page not found\n"},
        AnswerCase{"other_path_not_routed", "/readers/x", [](auto&) {}, http::status::not_found, TEXT, ABSENT,
                   "nosniff", "404 page not found\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PollingTest, AnyMethodReachesTheHandlerOnce) {
  device_->data = NumberOnly();
  for (const http::verb method : {http::verb::get, http::verb::post, http::verb::options, http::verb::delete_}) {
    const Response response = endpoints_->Answer(MakeRequest(method, "/data"));
    EXPECT_EQ(response.result(), http::status::ok) << http::to_string(method);
  }
  // Four requests make four reads: no answer is reused for the next request, and no method is
  // turned away before the device.
  EXPECT_EQ(device_->dataCalls, 4);
  EXPECT_EQ(device_->readerCalls, 0);
}

TEST_F(PollingTest, UnroutedPathAsksNothingOfTheDevice) {
  (void)endpoints_->Answer(MakeRequest(http::verb::get, "/data/"));
  // Neither count can go below zero, so a sum of zero means that neither call was made.
  EXPECT_EQ(device_->dataCalls + device_->readerCalls, 0);
}

TEST(DefaultHeadersTest, ReplaceEarlierValues) {
  Response response;
  response.set(http::field::content_type, "text/html");
  response.set(http::field::access_control_allow_origin, "example.org");
  SetDefaultHeaders(response);
  EXPECT_EQ(Header(response, "Content-Type"), JSON);
  EXPECT_EQ(Header(response, "Access-Control-Allow-Origin"), "*");
  // Two fields before and two after show that the values were replaced; adding them beside the old
  // ones would leave four.
  EXPECT_EQ(std::distance(response.begin(), response.end()), 2);
}

}  // namespace
}  // namespace extension::webserver
