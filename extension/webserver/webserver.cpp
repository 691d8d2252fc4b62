#include "extension/webserver/webserver.h"

#include "extension/webserver/json.h"

namespace extension::webserver {
namespace http = boost::beast::http;
namespace {

Response answerFor(const Request& request) {
  Response response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  return response;
}

Response jsonAnswer(Response response, std::string body) {
  response.result(http::status::ok);
  response.body() = std::move(body);
  return response;
}

// The path of the request target without its query; a target in absolute form ("http://host/data", as
// proxies send it) is routed by its path as well.
std::string_view pathOf(const Request& request) {
  std::string_view target(request.target().data(), request.target().size());
  target = target.substr(0, target.find('?'));
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const auto path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? "/" : target.substr(path);
  }
  return target;
}

}  // namespace

PollingEndpoints::PollingEndpoints(std::shared_ptr<api::Handler> handler) : handler_(std::move(handler)) {}

bool PollingEndpoints::MayBlock() const { return handler_->CallsMayBlock(); }

void setDefaultHeaders(Response& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::content_type, "application/json; charset=utf8");
}

void errorAnswer(Response& response, http::status status, std::string_view text) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.result(status);
  response.body().assign(text);
  response.body() += '\n';
}

Response PollingEndpoints::Readers(const Request& request) {
  Response response = answerFor(request);
  setDefaultHeaders(response);
  const auto readers = handler_->GetReaders();
  if (!readers) {
    errorAnswer(response, http::status::internal_server_error, readers.error().text);
  } else if (readers->empty()) {
    errorAnswer(response, http::status::not_found, "");
  } else {
    return jsonAnswer(std::move(response), EncodeJson(*readers));
  }
  return response;
}

Response PollingEndpoints::Patient(const Request& request) {
  Response response = answerFor(request);
  setDefaultHeaders(response);
  const auto policy = handler_->GetData();
  if (!policy) {
    errorAnswer(response, http::status::internal_server_error, policy.error().text);
  } else if (model::IsEmpty(*policy)) {
    errorAnswer(response, http::status::not_found, "");
  } else {
    return jsonAnswer(std::move(response), EncodeJson(*policy));
  }
  return response;
}

Response NotFound(const Request& request) {
  Response response = answerFor(request);
  errorAnswer(response, http::status::not_found, "404 page not found");
  return response;
}

Response PollingEndpoints::Answer(const Request& request) {
  const std::string_view path = pathOf(request);
  if (path == "/readers") return Readers(request);
  if (path == "/data") return Patient(request);
  return NotFound(request);
}

}  // namespace extension::webserver
