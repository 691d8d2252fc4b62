#include "extension/webserver/webserver.h"

#include <string>
#include <vector>

#include "extension/webserver/json.h"

namespace extension::webserver {
namespace http = boost::beast::http;
namespace {

Response AnswerFor(const Request& request) {
  Response response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  return response;
}

Response JsonAnswer(Response response, std::string body) {
  response.result(http::status::ok);
  response.body() = std::move(body);
  return response;
}

// Every field line of one header, in order.
std::vector<std::string> Values(const Request& request, http::field name) {
  std::vector<std::string> found;
  for (auto [it, end] = request.equal_range(name); it != end; ++it) found.emplace_back(it->value());
  return found;
}

// The answer to a page or a host that may not read: no record, and nothing that lets a browser show it.
Response Forbidden(const Request& request) {
  Response response = AnswerFor(request);
  ErrorAnswer(response, http::status::forbidden, "Forbidden");
  return response;
}

bool IsPreflight(const Request& request) {
  return request.method() == http::verb::options && request.count(http::field::access_control_request_method) > 0;
}

// A browser asks before a request it may not send unasked. Any method is served, so the one asked for is
// allowed; "Private-Network" lets a public page reach this local agent in browsers that ask for it.
Response Preflight(const Request& request) {
  Response response = AnswerFor(request);
  response.result(http::status::no_content);
  response.set(http::field::access_control_allow_methods, request[http::field::access_control_request_method]);
  if (const auto headers = request.find(http::field::access_control_request_headers); headers != request.end()) {
    response.set(http::field::access_control_allow_headers, headers->value());
  }
  response.set("Access-Control-Allow-Private-Network", "true");
  response.set(http::field::access_control_max_age, "600");
  return response;
}

}  // namespace

std::string_view Target(const Request& request) { return {request.target().data(), request.target().size()}; }

std::string_view PathOf(const Request& request) {
  std::string_view target = Target(request);
  target = target.substr(0, target.find('?'));
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    const auto path = target.find('/', scheme + 3);
    return path == std::string_view::npos ? "/" : target.substr(path);
  }
  return target;
}

PollingEndpoints::PollingEndpoints(api::Handler& handler, PageAccess access,
                                   std::shared_ptr<const StatusEndpoint> status)
    : handler_(handler), access_(std::move(access)), status_(std::move(status)) {}

AnswerThread PollingEndpoints::AnswerOn(const Request& request) const {
  if (status_ && PathOf(request) == "/status") return status_->MayBlock() ? AnswerThread::STATUS : AnswerThread::LOOP;
  return handler_.CallsMayBlock() ? AnswerThread::DEVICE : AnswerThread::LOOP;
}

void SetDefaultHeaders(Response& response) {
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::content_type, "application/json; charset=utf8");
}

void ErrorAnswer(Response& response, http::status status, std::string_view text) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.result(status);
  response.body().assign(text);
  response.body() += '\n';
}

namespace {

// A polling answer from what the handler gave: its error's text with 500, an empty value with 404, else the
// value as JSON.
template <class Value, class IsEmpty>
Response DeviceAnswer(const Request& request, const api::Result<Value>& value, IsEmpty isEmpty) {
  Response response = AnswerFor(request);
  SetDefaultHeaders(response);
  if (!value) {
    ErrorAnswer(response, http::status::internal_server_error, value.error().text);
  } else if (isEmpty(*value)) {
    ErrorAnswer(response, http::status::not_found, "");
  } else {
    return JsonAnswer(std::move(response), EncodeJson(*value));
  }
  return response;
}

}  // namespace

Response PollingEndpoints::Readers(const Request& request) {
  return DeviceAnswer(request, handler_.GetReaders(), [](const auto& readers) { return readers.empty(); });
}

Response PollingEndpoints::Data(const Request& request) {
  return DeviceAnswer(request, handler_.GetData(), [](const auto& policy) { return model::IsEmpty(policy); });
}

Response NotFound(const Request& request) {
  Response response = AnswerFor(request);
  ErrorAnswer(response, http::status::not_found, "404 page not found");
  return response;
}

Response PollingEndpoints::Answer(const Request& request) {
  return AnswerListedPages(access_, request, [this](const Request& admitted) { return Route(admitted); });
}

Response AnswerListedPages(const PageAccess& access, const Request& request,
                           const std::function<Response(const Request&)>& route) {
  if (access.AdmitsAnyPage()) return route(request);
  access.Refusals().Flush();
  const auto origins = Values(request, http::field::origin);
  Response response;
  const auto host = access.CheckHost(Target(request), Values(request, http::field::host));
  if (host.verdict == HostVerdict::BAD_REQUEST) {
    response = AnswerFor(request);
    ErrorAnswer(response, http::status::bad_request, "Bad Request");
  } else if (host.verdict == HostVerdict::REFUSED) {
    access.Refusals().RefusedHost(host.refused);
    response = Forbidden(request);
  } else if (origins.empty()) {
    // A program, not a page: served, with no CORS header that a page could lean on.
    response = route(request);
    response.erase(http::field::access_control_allow_origin);
  } else if (!access.OriginAllowed(origins)) {
    access.Refusals().RefusedOrigin(origins.front());
    response = Forbidden(request);
  } else {
    response = IsPreflight(request) ? Preflight(request) : route(request);
    if (IsPreflight(request) || response.count(http::field::access_control_allow_origin) > 0) {
      response.set(http::field::access_control_allow_origin, origins.front());
    }
  }
  // The answer differs with the origin: a cache must not hand one page's answer to another.
  response.set(http::field::vary, "Origin");
  return response;
}

Response PollingEndpoints::Route(const Request& request) {
  const std::string_view path = PathOf(request);
  if (path == "/readers") return Readers(request);
  if (path == "/data") return Data(request);
  if (path == "/status" && status_) return status_->Report(request);
  return NotFound(request);
}

}  // namespace extension::webserver
