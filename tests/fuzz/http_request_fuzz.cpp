// Any bytes a client may send, through a test stream into Beast's request parser with the server's own
// limits, each request routed by the polling endpoints and the answer written back: the way of a request up
// to the routed answer, without sockets. The device behind the endpoints answers with a record made of the
// input, an error or nothing, as the first byte says; its high bits choose the page rules: any page, or a
// listed one under the Host rule over HTTP or HTTPS (with a certificate's names).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http.hpp>

#include "extension/webserver/limits.h"
#include "extension/webserver/webserver.h"
#include "quiet_log.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace webserver = extension::webserver;

namespace {

class EchoDevice final : public extension::api::Handler {
 public:
  EchoDevice(int mode, std::string text) : mode_(mode), text_(std::move(text)) {}

  void Destroy() override {}
  extension::api::Result<extension::model::Policy> GetData() override {
    if (mode_ == 0) return extension::api::Fail(text_);
    if (mode_ == 1) return extension::model::Policy{};
    return extension::model::Policy{.device = "CARD_READER", .card = text_, .name = text_, .number = text_};
  }
  extension::api::Result<std::vector<extension::model::Reader>> GetReaders() override {
    if (mode_ == 0) return extension::api::Fail(text_);
    if (mode_ == 1) return std::vector<extension::model::Reader>{};
    return std::vector<extension::model::Reader>{{.name = text_, .card = true}};
  }
  void Init(const extension::model::config::DeviceConfig&) override {}

 private:
  int mode_;
  std::string text_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  extension::api::SteadyClock clock;
  extension::logger::Logger log(std::make_unique<extension::fuzz::QuietLog>(), clock);
  const bool listed = (data[0] & 0x80) != 0;
  const bool tls = (data[0] & 0x40) != 0;
  webserver::PageAccess access(log, clock, extension::config::AllowedHosts(listed ? "mis.clinic.example" : "*"), tls,
                               {"agent.clinic.example", "*.desks.clinic.example"});
  EchoDevice device(data[0] % 3, std::string(bytes.substr(0, 64)));
  webserver::PollingEndpoints endpoints(device, access);

  static boost::asio::io_context context;
  beast::test::stream connection(context, beast::string_view(bytes.data(), bytes.size()));
  connection.close_remote();  // the client has sent everything: the end of the input is the end of the stream

  const webserver::Limits limits;
  beast::flat_buffer buffer;
  for (int requests = 0; requests < 64; ++requests) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
    parser.body_limit(limits.maxBodyBytes);
    parser.eager(true);
    beast::error_code ec;
    http::read(connection, buffer, parser, ec);
    if (ec) break;
    const webserver::Request request = parser.release();
    webserver::Response response = endpoints.Answer(request);
    response.prepare_payload();
    http::write(connection, response, ec);
    if (ec || !response.keep_alive()) break;
  }
  return 0;
}
